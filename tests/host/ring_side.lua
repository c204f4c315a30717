-- Admission through the real snapshot process. arg[1]: an empty directory.
-- Six snapshot processes stay in the task table until the monitor thread's first pass,
-- which comes one CPU sample (300 ms) after the first request: the requests below are made
-- well within that, or the script exits with 3 to be run again.
local out = assert(arg[1], "usage: ring_side.lua OUTDIR")
local core = Varnel.SnapShot.Core
local start = host.clock()

local function check(got, want, what)
  if got ~= want then
    error(string.format("%s: got %s, want %s (%.0f ms into the run)", what, tostring(got),
                        tostring(want), host.clock() - start), 2)
  end
end

check(core:GetSnapShot("file:///ring/alpha.mp4", "alpha", out, 0, {1.5, 2.25, 40}), 106, "alpha")
check(core:GetSnapShot("file:///ring/alpha.mp4", "alpha", out, 0, {1}), 102, "alpha again")
check(core:GetSnapShot("", "empty", out, 0, {1}), 101, "empty URL")
check(core:GetSnapShot("file:///ring/v.mp4", "", out, 0, {1}), 101, "empty gcid")
check(core:GetSnapShot("file:///ring/v.mp4", "nopoints", out, 0), 101, "no points")
for i = 2, 6 do
  check(core:GetSnapShot("file:///ring/v" .. i .. ".mp4", "task" .. i, out, 0, {i}), 106, "task" .. i)
end
local seventh = core:GetSnapShot("file:///ring/v7.mp4", "seventh", out, 0, {7})
if seventh ~= 100 and host.clock() - start > 250 then
  -- A machine this slow lets the first pass reap a task before the table is full: not a
  -- fault of the component, and the caller runs the script again.
  io.stderr:write(string.format("ring_side.lua: too slow: %.0f ms to the seventh request\n",
                                host.clock() - start))
  core:Stop()
  os.exit(3)
end
check(seventh, 100, "seventh task")
print(string.format("ring_side.lua: results as expected in %.0f ms", host.clock() - start))

-- Once the processes have ended and been removed, the gcid is free again.
local deadline = host.clock() + 10000
local again
repeat
  host.sleep(50)
  again = core:GetSnapShot("file:///ring/alpha.mp4", "alpha", out, 0, {3})
until again ~= 102 and again ~= 100 or host.clock() > deadline
check(again, 106, "alpha after its process ended")
-- No Stop here: it would end snapshot processes that have not yet taken their blocks (under
-- Wine a process takes a while to start), and host_test checks what each of them wrote.
