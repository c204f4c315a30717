-- Helpers of the request scripts here, loaded with dofile from beside the script:
--   local lib = dofile(arg[0]:match("^(.*[/\\])") .. "requests.lua")
local lib = {}

-- Load refusals (104) are sent again from one budget for the whole run, 60 s: on a machine
-- that stays busy (other builds beside the tests) the run still ends in bounded time, its
-- refusals then counted as busy by the caller.
local load_budget = 60000

-- One request for one still at 0.5 s; a request refused for the task limit (100) is sent
-- again for up to 60 s, one refused for load (104) while the budget lasts. Gives the last
-- result.
function lib.request(core, video, gcid, outdir)
  local deadline = host.clock() + 60000
  local result
  repeat
    local before = host.clock()
    result = core:GetSnapShot(video, gcid, outdir, 0, {0.5})
    local again = result == 100 or (result == 104 and load_budget > 0)
    if again then host.sleep(10) end
    if result == 104 then load_budget = load_budget - (host.clock() - before) end
  until not again or host.clock() > deadline
  return result
end

-- A tally of requests: the stills of those started, how many were still refused for load
-- (busy: the machine's load, which loses nothing), how many got one of the results in the set
-- refusals (none unless given) and how many had another result.
function lib.tally(refusals)
  return {started = {}, busy = 0, refused = 0, other = 0, refusals = refusals or {}}
end

-- Sends one request (lib.request) and counts it in tally; gives its still's path if it started.
function lib.send(tally, core, video, gcid, outdir)
  local result = lib.request(core, video, gcid, outdir)
  if result == 106 then
    local still = outdir .. host.sep .. gcid .. "_0.jpg"
    tally.started[#tally.started + 1] = still
    return still
  elseif result == 104 then
    tally.busy = tally.busy + 1
  elseif tally.refusals[result] then
    tally.refused = tally.refused + 1
  else
    tally.other = tally.other + 1
    io.stderr:write(gcid .. ": " .. result .. "\n")
  end
end

-- Waits for the files until none has come for quiet_ms; gives how many never came.
function lib.missing_after(files, quiet_ms)
  local lost, before = #files + 1, host.clock()
  repeat
    local missing = 0
    for _, file in ipairs(files) do
      if not host.exists(file) then missing = missing + 1 end
    end
    if missing < lost then before = host.clock() end
    lost = missing
    if lost > 0 then host.sleep(20) end
  until lost == 0 or host.clock() - before > quiet_ms
  return lost
end

return lib
