-- The monitor thread running (started by a refused request), the script ends with Stop.
local core = Varnel.SnapShot.Core
assert(core:GetSnapShot("file:///none.mp4", "exit", ".", 0) == 101)
host.sleep(50)
core:Stop()
