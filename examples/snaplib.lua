-- Helpers shared by demo.lua and snap.lua: result codes, file names, bounded waits.
local M = {}

-- GetSnapShot's results by name; README.md ("The Lua API") says what each means.
M.result = {
  task_limit = 100,
  bad_param = 101,
  task_running = 102,
  launch_failed = 103,
  cpu_overload = 104,
  send_failed = 105,
  started = 106,
  invalid_object = -1,
}

-- "106 (started)"; any other result also says where its meaning is written.
function M.describe(code)
  for name, value in pairs(M.result) do
    if value == code then
      local text = string.format("%d (%s)", code, (name:gsub("_", " ")))
      if code == M.result.started then return text end
      return text .. "; README.md, \"The Lua API\", says what it means"
    end
  end
  return string.format("%s (unknown result)", tostring(code))
end

-- A gcid from a file name: its base name without extension, safe characters only.
function M.gcid_for(path)
  local name = path:match("([^/\\]+)$") or path
  name = name:gsub("%.[^.]*$", ""):gsub("[^%w%-_]", "_"):sub(1, 40)
  return name ~= "" and name or "video"
end

-- The snapshot process runs with the host's working directory; absolute paths say what
-- is meant. A URL ("scheme://...") is left as it is.
function M.absolute(path)
  if path:match("^/") or path:match("^%a:[/\\]") or path:match("^[/\\][/\\]") or
      path:match("^%a[%w+.-]*://") then
    return path
  end
  return host.cwd() .. host.sep .. path
end

function M.still(dir, gcid, i)
  return dir .. host.sep .. gcid .. "_" .. i .. ".jpg"
end

-- Removes files left by an earlier run, which await would take for this run's stills.
function M.clear(files)
  for _, f in ipairs(files) do os.remove(f) end
end

-- Waits for each of files, at most timeout_ms in all and at most idle_ms without a new one
-- (a time point that is no number, or past the data of a damaged file, gives no file; past
-- the end of an intact video gives its last frame); calls on_file(name, ms) as each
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
