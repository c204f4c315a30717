-- The whole chain: module, ring, the real snapshot process, stills on disk, trace lines.
-- arg[1] video, arg[2] empty output directory, arg[3] a file host_test creates once the
-- trace controller has enabled this process, arg[4] what GetSnapTime(0.5) must give.
local video, out, go, half = arg[1], arg[2], arg[3], arg[4]
local core = Varnel.SnapShot.Core

local deadline = host.clock() + 10000
while not host.exists(go) do
  assert(host.clock() < deadline, "tracing was not enabled within 10 s")
  host.sleep(5)
end

-- Refused before the task manager runs: no trace line and no monitor thread.
local threads = host.threads()
assert(not pcall(core.GetSnapShot, core, {}, "chain", out, 0, {0.5}))
assert(host.threads() == threads, "a monitor thread was started")

-- A URL with a line break and a terminal escape in it, refused for want of points.
assert(core:GetSnapShot("forged\n2024-01-01 00:00:00.000 ERROR [fake]\27[2J", "forged", out, 0) == 101)

local points = {0.1, 0.7, 1.3, 1.9}
local result = core:GetSnapShot(video, "chain", out, 0, points)
assert(result == 106, "GetSnapShot gave " .. tostring(result))
deadline = host.clock() + 60000
for i = 0, #points - 1 do
  local still = out .. "/chain_" .. i .. ".jpg"
  while not host.exists(still) do
    assert(host.clock() < deadline, "no still " .. still .. " within 60 s")
    host.sleep(5)
  end
end
-- The snapshot process reported the duration before its first still.
assert(core:GetSnapTime(0.5) == half, "GetSnapTime(0.5) gave " .. tostring(core:GetSnapTime(0.5)))
core:Stop()
print("chain.lua: done")
