-- Helpers shared by demo.lua and snap.lua: result codes, file names, the checks before a
-- request, the wait for the snapshot process's result file, and the contact sheet.
local M = {}

-- GetSnapShot's results by name; README.md ("The Lua API") says what each means.
M.result = {
  task_limit = 100,
  bad_param = 101,
  task_running = 102,
  launch_failed = 103,
  cpu_overload = 104,
  send_failed = 105,
  started = 106,
  invalid_object = -1,
}

-- "106 (started)"; any other result also says where its meaning is written.
function M.describe(code)
  for name, value in pairs(M.result) do
    if value == code then
      local text = string.format("%d (%s)", code, (name:gsub("_", " ")))
      if code == M.result.started then return text end
      return text .. "; README.md, \"The Lua API\", says what it means"
    end
  end
  return string.format("%s (unknown result)", tostring(code))
end

-- A gcid from a file name: its base name without extension, safe characters only.
function M.gcid_for(path)
  local name = path:match("([^/\\]+)$") or path
  name = name:gsub("%.[^.]*$", ""):gsub("[^%w%-_]", "_"):sub(1, 40)
  return name ~= "" and name or "video"
end

function M.is_url(path)
  return path:match("^%a[%w+.-]*://") ~= nil
end

-- Windows' own separator throughout, so that a printed path has one style. (On Linux a
-- backslash is a character of a name.)
function M.native(path)
  if M.is_url(path) or host.sep ~= "\\" then return path end
  return (path:gsub("/", "\\"))
end

-- The snapshot process runs with the host's working directory; absolute paths say what
-- is meant. A URL ("scheme://...") is left as it is.
function M.absolute(path)
  if M.is_url(path) then return path end
  if path:match("^/") or path:match("^%a:[/\\]") or path:match("^[/\\][/\\]") then
    return M.native(path)
  end
  return M.native(host.cwd() .. host.sep .. path)
end

-- Makes dir and any of its parents that are missing; true if it is a directory afterwards.
function M.mkdirs(dir)
  local seps = host.sep == "\\" and "[/\\]" or "/"
  local at = 1
  while true do
    local sep = dir:find(seps, at)
    if not sep then break end
    local parent = dir:sub(1, sep - 1)
    -- "", "C:" and "\\server" name no directory of their own to make.
    if parent ~= "" and not parent:match("^%a:$") and not parent:match("^[/\\][/\\][^/\\]*$") and
        not host.exists(parent) then
      host.mkdir(parent)
    end
    at = sep + 1
  end
  return host.mkdir(dir)
end

-- The checks a script can make before its request: the video is there (a URL is left to
-- the snapshot process) and the folder can be made. Gives nil, or a one-line message.
function M.precheck(video, outdir)
  if not M.is_url(video) and not host.exists(video) then return "no such video: " .. video end
  if not M.mkdirs(outdir) then return "cannot make the folder " .. outdir end
  return nil
end

function M.still(dir, gcid, i)
  return dir .. host.sep .. gcid .. "_" .. i .. ".jpg"
end

-- Where the snapshot process says what became of the request, when it has ended.
function M.result_file(dir, gcid)
  return dir .. host.sep .. gcid .. ".result"
end

-- The contact sheet of the request's stills, beside them.
function M.sheet_file(dir, gcid)
  return dir .. host.sep .. gcid .. ".html"
end

-- Removes files left by an earlier run (its stills, its result file, which await would take
-- for this run's, and its contact sheet, which would show stills no longer there).
function M.clear(dir, gcid, count)
  os.remove(M.result_file(dir, gcid))
  os.remove(M.sheet_file(dir, gcid))
  for i = 0, count - 1 do os.remove(M.still(dir, gcid, i)) end
end

-- A value as the snapshot process wrote it: a backslash, a line break and the characters some
-- readers take for one come escaped.
local simple_escapes = { ["\\"] = "\\", n = "\n", r = "\r" }
local unicode_escapes = { ["0085"] = "\194\133", ["2028"] = "\226\128\168", ["2029"] = "\226\128\169" }
local function unescaped(value)
  return (value:gsub("\\(.%x?%x?%x?%x?)", function(s)
    local c, rest = s:sub(1, 1), s:sub(2)
    if c == "u" and unicode_escapes[rest] then return unicode_escapes[rest] end
    return (simple_escapes[c] or "\\" .. c) .. rest
  end))
end

-- A result file's "key=value" lines as a table: exit (a number), meaning, reason (its cause,
-- nil with exit 0), duration_ms, width and height (numbers, nil while unknown), frames (1 for a
-- single picture, else nil) and points[i]
-- (from 1) with requested,
-- status ("written", "not_a_number", "past_data", ...), still and frame (seconds) for a
-- written one, reason for one without a still. nil if the file is not there.
-- A pixel's width over its height from "64:45"; nil without one.
local function pixel_aspect(text)
  local num, den = (text or ""):match("^(%d+):(%d+)$")
  num, den = tonumber(num), tonumber(den)
  if num and den and num > 0 and den > 0 then return num / den end
end

function M.read_result(file)
  local f = io.open(file, "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  local fields, points = {}, {}
  for key, value in text:gmatch("([^=\n]+)=([^\n]*)") do
    value = unescaped(value)
    local i, field = key:match("^point%.(%d+)%.(.+)$")
    if i then
      i = tonumber(i) + 1
      points[i] = points[i] or {}
      points[i][field] = value
    else
      fields[key] = value
    end
  end
  for _, p in ipairs(points) do p.frame = tonumber(p.frame) end
  return {
    exit = tonumber(fields.exit),
    meaning = fields["exit.meaning"],
    reason = fields["exit.reason"],
    duration_ms = tonumber(fields.duration_ms),
    width = tonumber(fields.width),
    height = tonumber(fields.height),
    pixel_aspect = pixel_aspect(fields.pixel_aspect),
    frames = tonumber(fields.frames),
    points = points,
    -- Which request it answers: the host's process id and the host's count of requests.
    host = tonumber(fields["request.host"]),
    seq = tonumber(fields["request.seq"]),
  }
end

-- Waits for the request's count stills in dir and for its own result file, which the snapshot
-- process writes last: it ends the wait at once. A result of another host's request for the
-- same gcid and folder (its host is another process) is not this one's and does not end it.
-- Without one (a process that died, or one that could not write the folder), the wait ends
-- after timeout_ms in all or idle_ms without a new still. Calls on_file(name, ms) as each
-- still appears. Gives how many appeared and the result (read_result's table, or nil).
function M.await(dir, gcid, count, timeout_ms, idle_ms, on_file)
  local start = host.clock()
  local last = start
  local seen, found = {}, 0
  local result_file = M.result_file(dir, gcid)
  while true do
    local result = host.exists(result_file) and M.read_result(result_file)
    -- A file of a writer that does not tag names no host: taken as this one's.
    local ended = result and (result.host == nil or result.host == host.pid())
    for i = 0, count - 1 do
      local f = M.still(dir, gcid, i)
      if not seen[i] and host.exists(f) then
        seen[i] = true
        found = found + 1
        last = host.clock()
        on_file(f, last - start)
      end
    end
    if ended then return found, result end
    local now = host.clock()
    if now - start > timeout_ms or now - last > idle_ms then return found, nil end
    host.sleep(5)
  end
end

-- One line per point without a still: its time and why. Written points print nothing.
function M.missing_lines(result)
  local lines = {}
  for i, p in ipairs(result.points) do
    if p.status ~= "written" then
      lines[#lines + 1] = string.format("  no still %d (%s s): %s", i - 1, p.requested,
                                        p.reason or p.status)
    end
  end
  return lines
end

-- "1:02.500" from ms.
function M.clock_text(ms)
  local s = ms / 1000
  return string.format("%d:%06.3f", math.floor(s / 60), s % 60)
end

local function escape(text)
  return (tostring(text):gsub("[&<>\"']", {["&"] = "&amp;", ["<"] = "&lt;", [">"] = "&gt;",
                                           ['"'] = "&quot;", ["'"] = "&#39;"}))
end

-- Every byte but the unreserved ones (and those in keep) as %XX, for a URL's path.
local function percent(text, keep)
  return (text:gsub("[^%w%-._~" .. (keep or "") .. "]", function(c)
    return string.format("%%%02X", c:byte())
  end))
end

-- The file: URL of an absolute path, for a terminal or a browser to open: "/a b/x.html" gives
-- "file:///a%20b/x.html", "Z:\a b\x.html" "file:///Z:/a%20b/x.html" and "\\server\share\x.html"
-- "file://server/share/x.html". A path starting with "/" is a POSIX one, whose backslashes
-- belong to its names.
function M.file_url(path)
  local drive, rest = path:match("^(%a:)[/\\](.*)$")
  if drive then return "file:///" .. drive .. "/" .. percent((rest:gsub("\\", "/")), "/") end
  local unc = path:match("^\\\\(.*)$")
  if unc then return "file://" .. percent((unc:gsub("\\", "/")), "/") end
  return "file://" .. percent(path, "/")
end

-- The contact sheet's thumbnails: as many across as fit, each at least 15rem wide (or the
-- whole width, on a narrow screen) and at most tall_rem high, so an upright still stays a
-- thumbnail.
local tall_rem = 20

local style = [[
:root{color-scheme:light dark;--fg:#1a1a1a;--bg:#fafafa;--dim:#595959;--box:#ebebeb;
--edge:#b3b3b3;--mark:#0b57d0}
@media (prefers-color-scheme:dark){:root{--fg:#e6e6e6;--bg:#161616;--dim:#a6a6a6;
--box:#262626;--edge:#595959;--mark:#8ab4f8}}
*{box-sizing:border-box}
body{margin:0;padding:1rem;background:var(--bg);color:var(--fg);font:14px/1.4 system-ui,sans-serif}
h1{margin:0;font-size:1.25rem;overflow-wrap:anywhere}
header p{margin:.25rem 0 1rem;color:var(--dim)}
ol{list-style:none;margin:0;padding:0;display:grid;gap:1rem;
grid-template-columns:repeat(auto-fill,minmax(min(100%,15rem),1fr))}
figure{margin:0;min-width:0}
.still{display:block;margin:0 auto;width:min(100%,%CAP%rem)}
.still img{display:block;width:100%;height:auto;aspect-ratio:%ASPECT%}
.missing{display:flex;align-items:center;justify-content:center;aspect-ratio:%ASPECT%;
padding:.5rem;text-align:center;background:var(--box);border:1px dashed var(--edge);
color:var(--dim);overflow-wrap:anywhere}
figcaption{margin-top:.25rem;font-variant-numeric:tabular-nums;overflow-wrap:anywhere}
figcaption b{color:var(--dim);font-weight:normal}
a:focus-visible{outline:2px solid var(--mark);outline-offset:2px}
]]

-- "1.5 s", or "nan" as it is.
local function seconds(text)
  return text:match("%d") and text .. " s" or text
end

-- A frame's time as the result file gives it: to the microsecond, without trailing zeros.
local function frame_text(frame)
  if not frame then return "?" end
  return (string.format("%.6f", frame):gsub("0+$", ""):gsub("%.$", ""))
end

local function figure(i, p, w, h)
  local label = string.format("<b>%d</b> asked %s", i - 1, escape(seconds(p.requested or "?")))
  if p.status == "written" and p.still then
    local frame = escape(seconds(frame_text(p.frame)))
    local link = escape(percent(p.still))
    local size = w and string.format(" width=\"%d\" height=\"%d\"", w, h) or ""
    return string.format("<li><figure><a class=\"still\" href=\"%s\"><img src=\"%s\"%s " ..
                             "alt=\"still %d, frame at %s\"></a>\n<figcaption>%s, frame %s" ..
                             "</figcaption></figure>\n",
                         link, link, size, i - 1, frame, label, frame)
  end
  return string.format("<li><figure><div class=\"still missing\">no still: %s</div>\n" ..
                           "<figcaption>%s</figcaption></figure>\n",
                       escape(p.reason or p.status or "not in the result file"), label)
end

-- Writes the request's contact sheet beside its stills (sheet_file) from its result (the
-- table read_result gives): the video's name, duration and size, then per point a
-- thumbnail linked to its still (by its name, so the page stays small and opens the same
-- wherever the folder is) with the time asked for and the frame's own time, or a box with the
-- reason it has none. No script, nothing fetched from elsewhere. Gives the page's path, or
-- nil and a message.
function M.write_sheet(dir, gcid, video, result)
  local file = M.sheet_file(dir, gcid)
  local name = video:match("([^/\\]+)$") or video
  local w, h = result.width, result.height
  if not (w and h and w > 0 and h > 0) then w, h = nil, nil end
  -- Shown as a player shows them: a still of pixels wider than high (a 16:9 DVD's 720x576 at
  -- 64:45) is drawn that much wider.
  local shown_w = w and math.floor(w * (result.pixel_aspect or 1) + 0.5)
  local written = 0
  for _, p in ipairs(result.points) do
    if p.status == "written" then written = written + 1 end
  end
  local facts = {
    "duration " .. (result.duration_ms and M.clock_text(result.duration_ms) or "unknown"),
    w and string.format("%d\195\151%d", w, h) or "size unknown",
    string.format("%d of %d stills", written, #result.points),
  }
  if shown_w and shown_w ~= w then
    table.insert(facts, 3, string.format("shown %d\195\151%d", shown_w, h))
  end
  if result.exit ~= 0 then facts[#facts + 1] = escape(result.meaning or "no stills taken") end
  local css = style:gsub("%%(%u+)%%", {
    CAP = string.format("%.3f", w and tall_rem * shown_w / h or tall_rem * 16 / 9),
    ASPECT = w and string.format("%d/%d", shown_w, h) or "16/9",
  })
  local parts = {
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n",
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n",
    "<meta name=\"color-scheme\" content=\"light dark\">\n",
    "<title>", escape(name), ": contact sheet</title>\n<style>\n", css, "</style></head><body>\n",
    "<header><h1>", escape(name), "</h1><p>", table.concat(facts, " \194\183 "),
    "</p></header>\n<ol>\n",
  }
  for i, p in ipairs(result.points) do parts[#parts + 1] = figure(i, p, shown_w, h) end
  parts[#parts + 1] = "</ol></body></html>\n"
  -- Whole or not at all: a reader never sees half a page.
  local part = file .. ".part"
  local out = io.open(part, "wb")
  local ok = false
  if out then
    ok = out:write(table.concat(parts)) ~= nil
    ok = out:close() and ok
  end
  os.remove(file)  -- Windows renames onto no existing name
  if not ok or not os.rename(part, file) then
    os.remove(part)
    return nil, "cannot write the contact sheet " .. file
  end
  return file
end

return M
