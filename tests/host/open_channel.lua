-- snaphost open_channel.lua: a host that opens the channel (a refused request creates the task
-- manager) and ends, as a script runner's short-lived host does.
local core = Varnel.SnapShot.Core
assert(core:GetSnapShot("", "", "", 0, {}) == 101)
