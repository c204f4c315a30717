-- Six requests the component refuses, each after its request line: the trace records of the
-- Linux and the Windows build for them are compared (records_match_linux.sh). Every string is
-- fixed and no process starts, so the lines are the same wherever they run. arg[1], when
-- given, is a file to wait for: it appears once a controller has enabled the provider.
local go = arg and arg[1]
if go then
  local deadline = host.clock() + 10000
  while not host.exists(go) do
    assert(host.clock() < deadline, "tracing was not enabled within 10 s")
    host.sleep(5)
  end
end

local core = Varnel.SnapShot.Core
local url = "/videos/a.mp4"
local requests = {
  {"", "trace_1", {1}},                                  -- no URL
  {url, "", {1}},                                        -- no gcid
  {url, "trace_3", {}},                                  -- no time points
  {"/videos/" .. string.rep("长", 1200), "trace_4", {}},  -- a long line: type 21
  {"/videos/" .. string.rep("a", 31000), "trace_5", {}},  -- 60 KB or more: the overflow line
  {url, string.rep("g", 64), {1}},                       -- a gcid too long for its field
}
for i, r in ipairs(requests) do
  local result = core:GetSnapShot(r[1], r[2], "C:\\stills", 0, r[3])
  assert(result == 101, "request " .. i .. " gave " .. tostring(result))
end
