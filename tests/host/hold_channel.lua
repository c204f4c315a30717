-- snaphost hold_channel.lua STOP_FILE: a host that opens the channel (a refused request creates
-- the task manager) and holds it, so that the ring lives on between other hosts, until
-- STOP_FILE exists.
local core = Varnel.SnapShot.Core
assert(core:GetSnapShot("", "", "", 0, {}) == 101)
while not host.exists(arg[1]) do host.sleep(20) end
core:Stop()
