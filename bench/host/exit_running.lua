-- A snapshot task still running when the script ends. arg[1]: a video the snapshot process
-- takes a while over (a FIFO nobody writes to blocks it), arg[2]: an output directory.
local core = Varnel.SnapShot.Core
local result = core:GetSnapShot(arg[1], "exit", arg[2], 0, {1})
assert(result == 106, "GetSnapShot gave " .. tostring(result))
host.sleep(50)
