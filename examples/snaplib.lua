-- Helpers shared by demo.lua and snap.lua: result codes, file names, bounded waits.
local M = {}

M.results = {
  [100] = "refused: six snapshot tasks are running already; try again when one ends",
  [101] = "refused: URL or gcid missing, empty or too long, or no time points",
  [102] = "refused: a task with this gcid is still running",
  [103] = "failed: parameters sent, but the snapshot process did not start " ..
          "(is Snapshot beside snaphost?)",
  [104] = "refused: the system has been busy (CPU load) for a while",
  [105] = "failed: the parameters did not reach the shared ring (closed by Stop?)",
  [106] = "started: the snapshot process is taking the stills",
  [-1] = "invalid object: the userdata holds no task manager",
}

function M.describe(code)
  return string.format("%s (%s)", tostring(code), M.results[code] or "unknown result")
end

-- A gcid from a file name: its base name without extension, safe characters only.
function M.gcid_for(path)
  local name = path:match("([^/\\]+)$") or path
  name = name:gsub("%.[^.]*$", ""):gsub("[^%w%-_]", "_"):sub(1, 40)
  return name ~= "" and name or "video"
end

-- The snapshot process runs with the host's working directory; absolute paths say what
-- is meant. URLs (a scheme of two letters or more: "file:", "https:") stay as they are.
function M.absolute(path)
  if path:match("^/") or path:match("^%a:[/\\]") or path:match("^[/\\][/\\]") or
     path:match("^%a[%w+.-]+:") then
    return path
  end
  return host.cwd() .. host.sep .. path
end

function M.still(dir, gcid, i)
  return dir .. host.sep .. gcid .. "_" .. i .. ".jpg"
end

-- Waits for each of files, at most timeout_ms in all and at most idle_ms without a new one
-- (a time point past the end of the video gives no file); calls on_file(name, ms) as each
-- appears. Gives how many appeared.
function M.await(files, timeout_ms, idle_ms, on_file)
  local start = host.clock()
  local last = start
  local seen, found = {}, 0
  while found < #files do
    local now = host.clock()
    if now - start > timeout_ms or now - last > idle_ms then break end
    for i, f in ipairs(files) do
      if not seen[i] and host.exists(f) then
        seen[i] = true
        found = found + 1
        last = host.clock()
        on_file(f, last - start)
      end
    end
    if found < #files then host.sleep(5) end
  end
  return found
end

return M
