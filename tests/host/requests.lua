-- Helpers of the request scripts here, loaded with dofile from beside the script:
--   local lib = dofile(arg[0]:match("^(.*[/\\])") .. "requests.lua")
local lib = {}

-- One request for one still at 0.5 s; a request refused for load (100, 104) is sent again
-- for up to 60 s. Gives the last result.
function lib.request(core, video, gcid, outdir)
  local deadline = host.clock() + 60000
  local result
  repeat
    result = core:GetSnapShot(video, gcid, outdir, 0, {0.5})
    if result == 100 or result == 104 then host.sleep(10) end
  until (result ~= 100 and result ~= 104) or host.clock() > deadline
  return result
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
