-- The script face of the module, driven through the real snaphost and runtime.
-- arg[1]: an empty directory. The snapshot process beside snaphost is the test's recording
-- one: it saves each block it takes as <path>/<gcid>.block and, for a gcid that begins with
-- "duration", reports its first time point as the video duration. host_test checks the
-- saved blocks after this script has ended.
local out = assert(arg[1], "usage: binding.lua OUTDIR")
local core = Varnel.SnapShot.Core

local function check(got, want, what)
  if got ~= want then
    error(string.format("%s: got %s, want %s", what, tostring(got), tostring(want)), 2)
  end
end

local function raises(what, f, ...)
  local ok, message = pcall(f, ...)
  if ok then error(what .. ": no error raised", 2) end
  if not tostring(message):find("bad argument", 1, true) then
    error(what .. ": not an argument error: " .. tostring(message), 2)
  end
end

-- Files appear whole (the recorder renames them into place); 10 s bounds every wait.
local function await(file)
  local deadline = host.clock() + 10000
  while not host.exists(file) do
    if host.clock() > deadline then error("timed out waiting for " .. file, 2) end
    host.sleep(10)
  end
end

check(getmetatable(core), debug.getregistry()["Varnel.SnapShot.Class"], "class metatable")

-- Wrong types raise before the task manager runs: no monitor thread appears.
local threads = host.threads()
raises("table as URL", core.GetSnapShot, core, {}, "g", out, 0, {1})
raises("nil gcid", core.GetSnapShot, core, "u", nil, out, 0, {1})
raises("table as path", core.GetSnapShot, core, "u", "g", {}, 0, {1})
raises("string as integer", core.GetSnapShot, core, "u", "g", out, "x", {1})
raises("string at 6", core.GetSnapShot, core, "u", "g", out, 0, "abc")
raises("number at 6", core.GetSnapShot, core, "u", "g", out, 0, 5)
raises("no object", core.GetSnapShot)
raises("plain table as object", core.GetSnapShot, {}, "u", "g", out, 0, {1})
raises("userdata of another class", core.GetSnapShot, host.newuserdata(8), "u", "g", out, 0)
raises("ratio missing", core.GetSnapTime, core)
raises("ratio as table", core.GetSnapTime, core, {})
check(host.threads(), threads, "threads after refused arguments")

-- Objects that hold no task manager: -1, and no result at all from GetSnapTime.
local meta = getmetatable(core)
for _, size in ipairs({8, 4, 0}) do
  local forged = host.newuserdata(size)
  debug.setmetatable(forged, meta)
  check(core.GetSnapShot(forged, "u", "g", out, 0, {1}), -1, "forged object of " .. size)
  check(select("#", core.GetSnapTime(forged, 0.5)), 0, "GetSnapTime results, forged object")
  -- The object test comes first: nothing else is read.
  check(core.GetSnapShot(forged), -1, "forged object without arguments")
end
-- Another userdata given the class's metatable holds a pointer that is not ours: it is never
-- followed.
local file = io.stdout
local fileMeta = debug.getmetatable(file)
debug.setmetatable(file, meta)
local forgedSnapShot = core.GetSnapShot(file, "u", "g", out, 0, {1})
local forgedTimes = select("#", core.GetSnapTime(file, 0.5))
debug.setmetatable(file, fileMeta)
check(forgedSnapShot, -1, "io.stdout with the class's metatable")
check(forgedTimes, 0, "GetSnapTime results, io.stdout with the class's metatable")
check(host.threads(), threads, "threads after invalid objects")

-- No duration reported yet: every ratio gives zero.
for _, r in ipairs({0.5, 0, 1, -1, 2}) do
  check(core:GetSnapTime(r), "00:00:00", "GetSnapTime before any duration at " .. r)
end

-- Position 6 absent or nil: no time points, refused.
check(core:GetSnapShot("file:///v.mp4", "nopoints", out, 0), 101, "no position 6")
check(core:GetSnapShot("file:///v.mp4", "nilpoints", out, 0, nil), 101, "nil at 6")
check(core:GetSnapShot("file:///v.mp4", "emptypoints", out, 0, {}), 101, "empty table")
check(host.threads(), threads + 1, "one monitor thread after the first request")

-- Requests the recorder saves for host_test.
local forty = {}
for i = 1, 40 do forty[i] = i end
check(core:GetSnapShot("file:///forty.mp4", "forty", out, 7, forty), 106, "40 points")
local proxy = setmetatable({}, {__index = function() return 99 end, __len = function() return 3 end})
check(core:GetSnapShot("file:///raw.mp4", "raw", out, 0, proxy), 101, "length ignores __len")
check(core:GetSnapShot("file:///mixed.mp4", "mixed", out, 0,
                       {1, "2.5", "x", true, {}, " 0x10 ", 3.75}), 106, "mixed points")
-- A NUL inside a string would cut its field in the block: refused before anything is sent.
check(core:GetSnapShot("file:///v.mp4\0/../x", "nulurl", out, 0, {1}), 101, "NUL in the URL")
check(core:GetSnapShot("file:///v.mp4", "nul\0gcid", out, 0, {1}), 101, "NUL in the gcid")
check(core:GetSnapShot("file:///v.mp4", "nulpath", out .. "\0/..", 0, {1}), 101, "NUL in the path")
check(core:GetSnapShot("file:///n.mp4", 42, out, 0, {1}), 106, "gcid 42")
check(core:GetSnapShot(1234, "numurl", out, 2.9, {5}), 106, "number as URL")
for _, gcid in ipairs({"forty", "mixed", "42", "numurl"}) do await(out .. host.sep .. gcid .. ".block") end

-- Durations reported by the snapshot side.
local cases = {
  {7384000, {[0.5] = "01:01:32", [0.25] = "00:30:46"}},
  {1000000000, {[0.5] = "138:53:20", [0.999] = "277:30:00"}},
}
for n, case in ipairs(cases) do
  local gcid = "duration" .. n
  check(core:GetSnapShot("file:///d.mp4", gcid, out, 0, {case[1]}), 106, gcid)
  await(out .. host.sep .. gcid .. ".block")
  for ratio, text in pairs(case[2]) do
    check(core:GetSnapTime(ratio), text, gcid .. " at " .. ratio)
  end
  for _, r in ipairs({0, 1, -0.5, 1.5, 0 / 0, math.huge, -math.huge}) do
    check(core:GetSnapTime(r), "00:00:00", gcid .. " out of range " .. tostring(r))
  end
end

-- Stop with no arguments at all: no results; afterwards the channel stays closed.
check(select("#", core.Stop()), 0, "Stop results")
check(core:GetSnapTime(0.5), "00:00:00", "GetSnapTime after Stop")
check(core:GetSnapShot("file:///after.mp4", "after", out, 0, {1}), 105, "request after Stop")
check(select("#", core:Stop()), 0, "second Stop")
print("binding.lua: all checks passed")
