-- snaphost sheet_cases.lua EXAMPLES_DIR OUTDIR JPEG WIDTH HEIGHT
-- The contact sheet's escaping: file: addresses of paths of every form, and a sheet whose
-- gcid, video name and reason hold what HTML and URLs give meaning to. Writes the result file
-- such a request would leave (two stills, copies of JPEG, and a point without one) into
-- OUTDIR, then the sheet through examples/snaplib.lua, for contact_sheet.sh to open. Prints
-- the sheet's path; exits 1 with every failure listed.
local examples, outdir, jpeg, width, height = arg[1], arg[2], arg[3], arg[4], arg[5]
local lib = dofile(examples .. host.sep .. "snaplib.lua")
local failed = false
local function fail(text)
  print("FAIL " .. text)
  failed = true
end

for _, case in ipairs({
  {"/tmp/a b/x.html", "file:///tmp/a%20b/x.html"},
  {"/tmp/#1 & 50%;?'\"<>/x.html", "file:///tmp/%231%20%26%2050%25%3B%3F%27%22%3C%3E/x.html"},
  {"/tmp/\195\169t\195\169/x.html", "file:///tmp/%C3%A9t%C3%A9/x.html"},  -- UTF-8 bytes
  {"/tmp/a\\b.html", "file:///tmp/a%5Cb.html"},  -- a backslash is a name's on Linux
  {"Z:\\tmp\\a b\\x.html", "file:///Z:/tmp/a%20b/x.html"},
  {"c:/Users/x/#.html", "file:///c:/Users/x/%23.html"},
  {"\\\\server\\share\\a b.html", "file://server/share/a%20b.html"},
}) do
  local got = lib.file_url(case[1])
  if got ~= case[2] then fail(string.format("file_url(%q) = %q, not %q", case[1], got, case[2])) end
end

-- read_result gives values as they were before the snapshot process escaped them.
for _, case in ipairs({
  {"Z:\\\\v\\\\a.mp4", "Z:\\v\\a.mp4"},
  {"one\\ntwo\\r", "one\ntwo\r"},
  {"a\\u2028b\\u2029c\\u0085d", "a\226\128\168b\226\128\169c\194\133d"},
  {"\\\\u2028 \\q", "\\u2028 \\q"},  -- an escaped backslash before u2028; an unknown escape
}) do
  local file = outdir .. host.sep .. "escaped.result"
  local out = assert(io.open(file, "wb"))
  out:write("exit=4\nexit.reason=" .. case[1] .. "\n")
  out:close()
  local got = lib.read_result(file).reason
  os.remove(file)
  if got ~= case[2] then fail(string.format("read_result of %q gives %q, not %q", case[1], got, case[2])) end
end

-- Windows names cannot hold < > " (nor can the gcid, which names files).
local gcid = host.platform == "windows" and "it's #1 & 50%; [x]" or "it's #1 & 50%; \"x\" <i>"
-- The reason as the result file holds it, its backslash escaped: the sheet shows "Z:\v".
local reason = "<script>alert(\"x\")</script> & 'more' in Z:\\\\v"
local source = assert(io.open(jpeg, "rb"))
local bytes = source:read("*a")
source:close()
for _, i in ipairs({0, 2}) do
  local out = assert(io.open(lib.still(outdir, gcid, i), "wb"))
  out:write(bytes)
  out:close()
end
local result_text = table.concat({
  "exit=6", "exit.meaning=some <stills> written & others not", "duration_ms=4000",
  "width=" .. width, "height=" .. height, "points=3",
  "point.0.requested=0.5", "point.0.status=written", "point.0.still=" .. gcid .. "_0.jpg",
  "point.0.frame=0.52",
  "point.1.requested=1e+300", "point.1.status=past_data", "point.1.reason=" .. reason,
  "point.2.requested=2.25", "point.2.status=written", "point.2.still=" .. gcid .. "_2.jpg",
  "point.2.frame=2.28", "",
}, "\n")
local out = assert(io.open(lib.result_file(outdir, gcid), "wb"))
out:write(result_text)
out:close()

local sheet, why = lib.write_sheet(outdir, gcid, "/videos/<video> clip & \"more\".mp4",
                                   lib.read_result(lib.result_file(outdir, gcid)))
if not sheet then
  fail(why)
  os.exit(1)
end
local f = assert(io.open(sheet, "rb"))
local page = f:read("*a")
f:close()
-- Each of these only as text: escaped, never markup or the end of an attribute.
for _, raw in ipairs({"<video", "<i>", "<script", "<stills>", "\"x\"", "'more'", "& 50%", "& others"}) do
  if page:find(raw, 1, true) then fail("the page holds " .. raw .. " unescaped") end
end
print("sheet " .. sheet)
os.exit(failed and 1 or 0)
