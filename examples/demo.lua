-- snaphost examples/demo.lua VIDEO OUTDIR [SECONDS] [COUNT]
-- Takes COUNT (default 8) stills spread over the first SECONDS (default 10) of VIDEO into
-- OUTDIR, waits for the snapshot process's result file (or, without one, at most 60 s and
-- 20 s without a new still), prints each still and why any is missing, writes the contact
-- sheet OUTDIR/<gcid>.html and prints its file: address, prints a few positions from
-- GetSnapTime, then stops the component.
local here = arg[0]:match("^(.*[/\\])") or ""
local lib = dofile(here .. "snaplib.lua")

local function fail(message, code)
  io.stderr:write(message .. "\n")
  os.exit(code or 1)
end

local video, outdir = arg[1], arg[2]
if not video or not outdir then fail("usage: snaphost demo.lua VIDEO OUTDIR [SECONDS] [COUNT]", 2) end
local seconds, count = tonumber(arg[3] or "10"), tonumber(arg[4] or "8")
if not seconds or not count or count < 1 then
  fail("SECONDS and COUNT are numbers: demo.lua VIDEO OUTDIR [SECONDS] [COUNT]", 2)
end
count = math.min(math.floor(count), 32)
video, outdir = lib.absolute(video), lib.absolute(outdir)
local problem = lib.precheck(video, outdir)
if problem then fail(problem, 2) end

local core = Varnel.SnapShot.Core
local gcid = lib.gcid_for(video)
local points = {}
for i = 1, count do points[i] = (i - 0.5) * seconds / count end

lib.clear(outdir, gcid, count)
local start = host.clock()
local result = core:GetSnapShot(video, gcid, outdir, 0, points)
print(string.format("GetSnapShot(%s, %d points) -> %s", gcid, count, lib.describe(result)))
if result ~= lib.result.started then
  core:Stop()
  os.exit(1)
end

local found, outcome = lib.await(outdir, gcid, count, 60000, 20000, function(file, ms)
  print(string.format("  %8.1f ms  %s", ms, file))
end)
print(string.format("%d of %d stills in %.1f ms", found, count, host.clock() - start))
for _, ratio in ipairs({0.25, 0.5, 0.75}) do
  print(string.format("GetSnapTime(%.2f) = %s", ratio, core:GetSnapTime(ratio)))
end
core:Stop()
if not outcome then
  fail("no result file from the snapshot process (" .. lib.result_file(outdir, gcid) ..
       ") within the time-outs: it ended without one, or cannot write the folder")
end
for _, line in ipairs(lib.missing_lines(outcome)) do print(line) end
local sheet, why = lib.write_sheet(outdir, gcid, video, outcome)
if not sheet then fail(why) end
print("Contact sheet: " .. lib.file_url(sheet))
if outcome.exit ~= 0 then
  fail(string.format("snapshot process: exit %d (%s)", outcome.exit, outcome.meaning))
end
