-- snaphost two_hosts.lua ROLE VIDEO OUTDIR PREFIX COUNT GAP_MS [ROLE ARGS]
-- One of two hosts of one user sharing the ring. Requests gcids PREFIX1..PREFIXn, one still
-- each, GAP_MS apart (requests.lua: a request refused for load is sent again).
--   keeper READY GO: after its first request creates READY and waits (60 s at most) for GO
--     before the rest; then waits for the stills of every request that started and prints
--     "started S lost L other O busy B" (O: results other than 106 and 104; B: still refused
--     for a busy CPU, the machine's load, which loses nothing); exits 0 when none was lost and
--     no request had another result.
--   stopper STOP_MS: calls Stop STOP_MS after its last request and prints "started S".
--   leaver: exits right after its last request, without Stop, and prints "started S".
local role, video, outdir, prefix = arg[1], arg[2], arg[3], arg[4]
local count, gap = tonumber(arg[5]), tonumber(arg[6])
assert(role == "keeper" or role == "stopper" or role == "leaver",
       "usage: two_hosts.lua keeper|stopper|leaver ...")
local lib = dofile(arg[0]:match("^(.*[/\\])") .. "requests.lua")
local core = Varnel.SnapShot.Core
local t = lib.tally()
local function request(i) lib.send(t, core, video, prefix .. i, outdir) end

local function wait_for(file)
  local deadline = host.clock() + 60000
  while not host.exists(file) and host.clock() < deadline do host.sleep(5) end
end

if role ~= "keeper" then
  for i = 1, count do
    request(i)
    host.sleep(gap)
  end
  if role == "stopper" then
    host.sleep(tonumber(arg[7]))
    core:Stop()
  end
  print(string.format("started %d", #t.started))
  os.exit(0)
end

local ready, go = arg[7], arg[8]
request(1)
assert(io.open(ready, "w")):close()
wait_for(go)
for i = 2, count do
  host.sleep(gap)
  request(i)
end
-- A still takes well under a second (a few under Wine): one that has not come 10 s after the
-- last new one never will.
local lost = lib.missing_after(t.started, 10000)
print(string.format("started %d lost %d other %d busy %d", #t.started, lost, t.other, t.busy))
core:Stop()
os.exit((lost == 0 and t.other == 0) and 0 or 1)
