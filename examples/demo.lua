-- snaphost examples/demo.lua VIDEO OUTDIR [SECONDS] [COUNT]
-- Takes COUNT (default 8) stills spread over the first SECONDS (default 10) of VIDEO into
-- OUTDIR, waits for them (at most 60 s, and 20 s without a new one), prints each file
-- written and a few positions from GetSnapTime, then stops the component.
local here = arg[0]:match("^(.*[/\\])") or ""
local lib = dofile(here .. "snaplib.lua")

local video, outdir = arg[1], arg[2]
if not video or not outdir then
  io.stderr:write("usage: snaphost demo.lua VIDEO OUTDIR [SECONDS] [COUNT]\n")
  os.exit(2)
end
local seconds = tonumber(arg[3] or "10")
local count = math.min(tonumber(arg[4] or "8"), 32)
if not host.exists(video) then
  io.stderr:write("no such video: " .. video .. "\n")
  os.exit(2)
end
video, outdir = lib.absolute(video), lib.absolute(outdir)
assert(host.mkdir(outdir), "cannot create " .. outdir)

local core = Varnel.SnapShot.Core
local gcid = lib.gcid_for(video)
local points, files = {}, {}
for i = 1, count do
  points[i] = (i - 0.5) * seconds / count
  files[i] = lib.still(outdir, gcid, i - 1)
end

lib.clear(files)
local start = host.clock()
local result = core:GetSnapShot(video, gcid, outdir, 0, points)
print(string.format("GetSnapShot(%s, %d points) -> %s", gcid, count, lib.describe(result)))
if result ~= lib.result.started then
  core:Stop()
  os.exit(1)
end

local found = lib.await(files, 60000, 20000, function(file, ms)
  print(string.format("  %8.1f ms  %s", ms, file))
end)
print(string.format("%d of %d stills in %.1f ms", found, count, host.clock() - start))

for _, ratio in ipairs({0.25, 0.5, 0.75}) do
  print(string.format("GetSnapTime(%.2f) = %s", ratio, core:GetSnapTime(ratio)))
end
core:Stop()
if found < count then os.exit(1) end
