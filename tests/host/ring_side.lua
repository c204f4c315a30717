-- Admission through the real snapshot process. arg[1]: an empty directory; arg[2]: the URL of
-- a server that never answers, so that each process stays running until host_test closes it;
-- arg[3]: a file this script creates once the table is full, for host_test to close it then.
local out, server, full = arg[1], arg[2], arg[3]
assert(out and server and full, "usage: ring_side.lua OUTDIR SERVER_URL FULL_FILE")
local core = Varnel.SnapShot.Core
local start = host.clock()

local function check(got, want, what)
  if got ~= want then
    error(string.format("%s: got %s, want %s (%.0f ms into the run)", what, tostring(got),
                        tostring(want), host.clock() - start), 2)
  end
end

check(core:GetSnapShot(server .. "/alpha.mp4", "alpha", out, 0, {1.5, 2.25, 40}), 106, "alpha")
check(core:GetSnapShot(server .. "/alpha.mp4", "alpha", out, 0, {1}), 102, "alpha again")
check(core:GetSnapShot("", "empty", out, 0, {1}), 101, "empty URL")
check(core:GetSnapShot(server .. "/v.mp4", "", out, 0, {1}), 101, "empty gcid")
check(core:GetSnapShot(server .. "/v.mp4", "nopoints", out, 0), 101, "no points")
for i = 2, 6 do
  check(core:GetSnapShot(server .. "/v" .. i .. ".mp4", "task" .. i, out, 0, {i}), 106, "task" .. i)
end
check(core:GetSnapShot(server .. "/v7.mp4", "seventh", out, 0, {7}), 100, "seventh task")
print(string.format("ring_side.lua: results as expected in %.0f ms", host.clock() - start))
assert(io.open(full, "w")):close()

-- Once the processes have ended and been removed, the gcid is free again.
local deadline = host.clock() + 10000
local again
repeat
  host.sleep(50)
  again = core:GetSnapShot(server .. "/alpha.mp4", "alpha", out, 0, {3})
until again ~= 102 and again ~= 100 or host.clock() > deadline
check(again, 106, "alpha after its process ended")
-- No Stop here: it would end snapshot processes that have not yet taken their blocks (under
-- Wine a process takes a while to start), and host_test checks what each of them wrote.
