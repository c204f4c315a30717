-- snaphost wait_trigger.lua VIDEO OUTDIR GCID TRIGGER
-- Takes one still (the first request starts the module's monitor thread and its process, so
-- that nothing else of this host needs a new id afterwards), then waits until the file TRIGGER
-- exists and sends GCID. Prints "result R" and "still S" (1: GCID's still came within 10 s).
local video, outdir, gcid, trigger = arg[1], arg[2], arg[3], arg[4]
local lib = dofile(arg[0]:match("^(.*[/\\])") .. "requests.lua")
local core = Varnel.SnapShot.Core
local t = lib.tally()
lib.send(t, core, video, gcid .. "-warm", outdir)
if lib.missing_after(t.started, 10000) ~= 0 then
  print("warm-up still missing")
  os.exit(1)
end
while not host.exists(trigger) do host.sleep(2) end
local result = lib.request(core, video, gcid, outdir)
print("result " .. result)
local still = outdir .. host.sep .. gcid .. "_0.jpg"
local until_ms = host.clock() + 10000
while not host.exists(still) and host.clock() < until_ms do host.sleep(20) end
print("still " .. (host.exists(still) and 1 or 0))
core:Stop()
