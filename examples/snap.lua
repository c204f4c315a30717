-- snaphost examples/snap.lua VIDEO OUTDIR T [T...]
-- Asks for one still per time point T (seconds from the start, at most 32) of VIDEO into
-- OUTDIR, says which result came back and what it means, waits for the stills (at most
-- 120 s, and at most 20 s without a new one), prints them, then stops the component.
local here = arg[0]:match("^(.*[/\\])") or ""
local lib = dofile(here .. "snaplib.lua")

local video, outdir = arg[1], arg[2]
local points = {}
for i = 3, #arg do
  points[#points + 1] = tonumber(arg[i]) or error("not a number of seconds: " .. arg[i], 0)
end
if not video or not outdir or #points == 0 then
  io.stderr:write("usage: snaphost snap.lua VIDEO OUTDIR T [T...]\n")
  os.exit(2)
end
if #points > 32 then print("note: only the first 32 time points are used") end
video, outdir = lib.absolute(video), lib.absolute(outdir)
assert(host.mkdir(outdir), "cannot create " .. outdir)

local core = Varnel.SnapShot.Core
local gcid = lib.gcid_for(video)
local files = {}
for i = 1, math.min(#points, 32) do files[i] = lib.still(outdir, gcid, i - 1) end
lib.clear(files)
local result = core:GetSnapShot(video, gcid, outdir, 0, points)
print("result " .. lib.describe(result))
if result ~= lib.result.started then
  core:Stop()
  os.exit(1)
end

local found = lib.await(files, 120000, 20000, function(file, ms)
  print(string.format("  %8.1f ms  %s", ms, file))
end)
print(string.format("%d of %d stills written; video position at 50%%: %s", found, #files,
                    core:GetSnapTime(0.5)))
if found < #files then
  print("missing stills: a damaged video (cut off before a time point), or one the snapshot " ..
        "process cannot open or decode")
end
core:Stop()
if found < #files then os.exit(1) end
