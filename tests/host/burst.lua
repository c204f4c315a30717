-- snaphost burst.lua VIDEO OUTDIR COUNT PREFIX QUIET_MS [MARK]
-- Sends COUNT requests at once (one still each, gcids PREFIX1..PREFIXn; a request refused for
-- the task limit or for load is sent again, requests.lua), printing "started GCID" for each
-- answered 106. With MARK it then creates that file and waits to be killed. Else it waits for
-- every started request's still until none has come for QUIET_MS, and prints "sent N started S
-- lost L refused R other O busy B" (R: answered 105 or 103, which loses nothing).
local video, outdir, count, prefix, quiet = arg[1], arg[2], tonumber(arg[3]), arg[4],
    tonumber(arg[5])
local mark = arg[6]
local lib = dofile(arg[0]:match("^(.*[/\\])") .. "requests.lua")
local core = Varnel.SnapShot.Core
-- R: 105 (the block not sent) and 103 (no process started) lose nothing.
local t = lib.tally({[105] = true, [103] = true})
for i = 1, count do
  local gcid = prefix .. i
  if lib.send(t, core, video, gcid, outdir) then
    print("started " .. gcid)
    io.stdout:flush()
  end
end
if mark then
  local f = assert(io.open(mark, "w"))
  f:close()
  while true do host.sleep(1000) end
end
local lost = lib.missing_after(t.started, quiet)
print(string.format("sent %d started %d lost %d refused %d other %d busy %d", count, #t.started,
                    lost, t.refused, t.other, t.busy))
core:Stop()
