-- snaphost examples/snap.lua VIDEO OUTDIR T [T...]
-- Asks for one still per time point T (seconds from the start, at most 32; "nan" and "inf"
-- allowed) of VIDEO into OUTDIR as <gcid>_<i>.jpg, says which result came back, waits for the
-- snapshot process's result file <gcid>.result (or, without one, at most 120 s and at most
-- 20 s without a new still), prints each still and why any is missing, writes the contact
-- sheet OUTDIR/<gcid>.html and prints its file: address, then stops the component. Exits 0
-- only when every still and the sheet were written.
local here = arg[0]:match("^(.*[/\\])") or ""
local lib = dofile(here .. "snaplib.lua")

local function fail(message, code)
  io.stderr:write(message .. "\n")
  os.exit(code or 1)
end

local video, outdir = arg[1], arg[2]
local words = {nan = 0 / 0, inf = 1 / 0, ["+inf"] = 1 / 0, ["-inf"] = -1 / 0}
local points = {}
for i = 3, #arg do
  local t = tonumber(arg[i]) or words[arg[i]:lower()]
  if not t then fail("not a number of seconds: " .. arg[i], 2) end
  points[#points + 1] = t
end
if not video or not outdir or #points == 0 then
  fail("usage: snaphost snap.lua VIDEO OUTDIR T [T...]", 2)
end
if #points > 32 then print("note: only the first 32 time points are used") end
video, outdir = lib.absolute(video), lib.absolute(outdir)
local problem = lib.precheck(video, outdir)
if problem then fail(problem, 2) end

local core = Varnel.SnapShot.Core
local gcid = lib.gcid_for(video)
local count = math.min(#points, 32)
lib.clear(outdir, gcid, count)
local result = core:GetSnapShot(video, gcid, outdir, 0, points)
print("result " .. lib.describe(result))
if result ~= lib.result.started then
  core:Stop()
  os.exit(1)
end

local found, outcome = lib.await(outdir, gcid, count, 120000, 20000, function(file, ms)
  print(string.format("  %8.1f ms  %s", ms, file))
end)
print(string.format("%d of %d stills written; video position at 50%%: %s", found, count,
                    core:GetSnapTime(0.5)))
core:Stop()
if not outcome then
  fail("no result file from the snapshot process (" .. lib.result_file(outdir, gcid) ..
       ") within the time-outs: it ended without one, or cannot write the folder")
end
local sheet, why = lib.write_sheet(outdir, gcid, video, outcome)
if sheet then
  print("Contact sheet: " .. lib.file_url(sheet))
else
  io.stderr:write(why .. "\n")
end
if outcome.exit ~= 0 then
  print(string.format("snapshot process: exit %d (%s)", outcome.exit, outcome.meaning))
  if outcome.reason then print("  because " .. outcome.reason) end
  if outcome.exit ~= 4 then
    for _, line in ipairs(lib.missing_lines(outcome)) do print(line) end
  end
  os.exit(1)
end
if not sheet then os.exit(1) end
