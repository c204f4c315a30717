-- snaphost many_requests.lua VIDEO OUTDIR COUNT PREFIX PAUSE_MS [one]
-- Sends COUNT requests, one still each, gcids PREFIX1..PREFIXn, PAUSE_MS apart; a request
-- refused for load is sent again (requests.lua). With "one", one request is in flight at a
-- time: each waits for its still (at most 2 s) before the next goes. Then waits for
-- every started request's still and prints "sent N started S lost L other O busy B" (O:
-- requests that ended with a result other than 106 or 104; B: still refused for a busy CPU, the
-- machine's load, which loses nothing). Exits 0 when every started request got its still and
-- no request had another result.
local video, outdir, count, prefix, pause = arg[1], arg[2], tonumber(arg[3]), arg[4],
    tonumber(arg[5])
local one = arg[6] == "one"
local lib = dofile(arg[0]:match("^(.*[/\\])") .. "requests.lua")
local core = Varnel.SnapShot.Core
local t = lib.tally()
for i = 1, count do
  local still = lib.send(t, core, video, prefix .. i, outdir)
  local until_ms = host.clock() + 2000
  while one and still and not host.exists(still) and host.clock() < until_ms do host.sleep(5) end
  host.sleep(pause)
end
-- A still takes well under a second: one that has not come 3 s after the last new one
-- never will.
local lost = lib.missing_after(t.started, 3000)
print(string.format("sent %d started %d lost %d other %d busy %d", count, #t.started, lost,
                    t.other, t.busy))
core:Stop()
os.exit((lost == 0 and t.other == 0) and 0 or 1)
