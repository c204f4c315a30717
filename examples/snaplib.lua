-- Helpers shared by demo.lua and snap.lua: result codes, file names, the checks before a
-- request, the wait for the snapshot process's result file, and a contact sheet.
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

function M.is_url(path)
  return path:match("^%a[%w+.-]*://") ~= nil
end

-- Windows' own separator throughout, so that a printed path has one style. (On Linux a
-- backslash is a character of a name.)
function M.native(path)
  if M.is_url(path) or host.sep ~= "\\" then return path end
  return (path:gsub("/", "\\"))
end

-- The snapshot process runs with the host's working directory; absolute paths say what
-- is meant. A URL ("scheme://...") is left as it is.
function M.absolute(path)
  if M.is_url(path) then return path end
  if path:match("^/") or path:match("^%a:[/\\]") or path:match("^[/\\][/\\]") then
    return M.native(path)
  end
  return M.native(host.cwd() .. host.sep .. path)
end

-- Makes dir and any of its parents that are missing; true if it is a directory afterwards.
function M.mkdirs(dir)
  local seps = host.sep == "\\" and "[/\\]" or "/"
  local at = 1
  while true do
    local sep = dir:find(seps, at)
    if not sep then break end
    local parent = dir:sub(1, sep - 1)
    -- "", "C:" and "\\server" name no directory of their own to make.
    if parent ~= "" and not parent:match("^%a:$") and not parent:match("^[/\\][/\\][^/\\]*$") and
        not host.exists(parent) then
      host.mkdir(parent)
    end
    at = sep + 1
  end
  return host.mkdir(dir)
end

-- The checks a script can make before its request: the video is there (a URL is left to
-- the snapshot process) and the folder can be made. Gives nil, or a one-line message.
function M.precheck(video, outdir)
  if not M.is_url(video) and not host.exists(video) then return "no such video: " .. video end
  if not M.mkdirs(outdir) then return "cannot make the folder " .. outdir end
  return nil
end

function M.still(dir, gcid, i)
  return dir .. host.sep .. gcid .. "_" .. i .. ".jpg"
end

-- Where the snapshot process says what became of the request, when it has ended.
function M.result_file(dir, gcid)
  return dir .. host.sep .. gcid .. ".result"
end

-- Removes files left by an earlier run (its stills and its result file), which await would
-- take for this run's.
function M.clear(dir, gcid, count)
  os.remove(M.result_file(dir, gcid))
  for i = 0, count - 1 do os.remove(M.still(dir, gcid, i)) end
end

-- A result file's "key=value" lines as a table: exit (a number), meaning, reason (its cause,
-- nil with exit 0), duration_ms, width and height (numbers, nil while unknown) and points[i]
-- (from 1) with requested,
-- status ("written", "not_a_number", "past_data", ...), still and frame (seconds) for a
-- written one, reason for one without a still. nil if the file is not there.
function M.read_result(file)
  local f = io.open(file, "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  local fields, points = {}, {}
  for key, value in text:gmatch("([^=\n]+)=([^\n]*)") do
    local i, field = key:match("^point%.(%d+)%.(.+)$")
    if i then
      i = tonumber(i) + 1
      points[i] = points[i] or {}
      points[i][field] = value
    else
      fields[key] = value
    end
  end
  for _, p in ipairs(points) do p.frame = tonumber(p.frame) end
  return {
    exit = tonumber(fields.exit),
    meaning = fields["exit.meaning"],
    reason = fields["exit.reason"],
    duration_ms = tonumber(fields.duration_ms),
    width = tonumber(fields.width),
    height = tonumber(fields.height),
    points = points,
  }
end

-- Waits for the request's count stills in dir and for its result file, which the snapshot
-- process writes last: it ends the wait at once. Without one (a process that died, or one
-- that could not write the folder), the wait ends after timeout_ms in all or idle_ms without
-- a new still. Calls on_file(name, ms) as each still appears. Gives how many appeared and
-- the result (read_result's table, or nil).
function M.await(dir, gcid, count, timeout_ms, idle_ms, on_file)
  local start = host.clock()
  local last = start
  local seen, found = {}, 0
  local result_file = M.result_file(dir, gcid)
  while true do
    local ended = host.exists(result_file)
    for i = 0, count - 1 do
      local f = M.still(dir, gcid, i)
      if not seen[i] and host.exists(f) then
        seen[i] = true
        found = found + 1
        last = host.clock()
        on_file(f, last - start)
      end
    end
    if ended then return found, M.read_result(result_file) end
    local now = host.clock()
    if now - start > timeout_ms or now - last > idle_ms then return found, nil end
    host.sleep(5)
  end
end

-- One line per point without a still: its time and why. Written points print nothing.
function M.missing_lines(result)
  local lines = {}
  for i, p in ipairs(result.points) do
    if p.status ~= "written" then
      lines[#lines + 1] = string.format("  no still %d (%s s): %s", i - 1, p.requested,
                                        p.reason or p.status)
    end
  end
  return lines
end

-- "1:02.500" from ms.
function M.clock_text(ms)
  local s = ms / 1000
  return string.format("%d:%06.3f", math.floor(s / 60), s % 60)
end

-- Standard base64 of a byte string, for images inside the page.
local alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
local function base64(bytes)
  local out = {}
  for i = 1, #bytes, 3 do
    local a, b, c = bytes:byte(i, i + 2)
    local n = a * 65536 + (b or 0) * 256 + (c or 0)
    local q = {math.floor(n / 262144), math.floor(n / 4096) % 64, math.floor(n / 64) % 64, n % 64}
    out[#out + 1] = alphabet:sub(q[1] + 1, q[1] + 1) .. alphabet:sub(q[2] + 1, q[2] + 1) ..
                        (b and alphabet:sub(q[3] + 1, q[3] + 1) or "=") ..
                        (c and alphabet:sub(q[4] + 1, q[4] + 1) or "=")
  end
  return table.concat(out)
end

local function escape(text)
  return (tostring(text):gsub("[&<>\"]", {["&"] = "&amp;", ["<"] = "&lt;", [">"] = "&gt;",
                                          ['"'] = "&quot;"}))
end

-- Where the contact sheet puts things, in CSS pixels: stills at their own size, one under the
-- other, each with a caption line below it.
M.sheet = {margin = 16, header = 72, caption = 32}

-- Writes an HTML page of the request's stills into file: the video's name and duration, each
-- still at its own size (inside the page, so the one file shows everything: no script, no
-- network) with its frame time, and the reason for each one missing. Gives true, or nil and
-- a message.
function M.write_sheet(file, video, dir, gcid, result)
  local name = video:match("([^/\\]+)$") or video
  local duration = result.duration_ms and M.clock_text(result.duration_ms) or "unknown"
  local w, h = result.width or 0, result.height or 0
  local parts = {
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">",
    "<title>", escape(name), "</title>\n<style>",
    "body{margin:0;font:14px sans-serif;background:#222;color:#eee}",
    "header,figcaption{position:absolute;margin:0;overflow:hidden;white-space:nowrap}",
    "img{position:absolute;display:block}h1{font-size:20px;margin:0 0 6px}",
    "</style></head><body>\n",
    string.format("<header style=\"left:%dpx;top:%dpx;height:%dpx\"><h1>%s</h1>",
                  M.sheet.margin, M.sheet.margin / 2, M.sheet.header - M.sheet.margin,
                  escape(name)),
    string.format("duration %s, %dx%d, %d points</header>\n", duration, w, h, #result.points),
  }
  local top = M.sheet.header
  for i, p in ipairs(result.points) do
    local caption
    if p.status == "written" then
      local f = io.open(dir .. host.sep .. p.still, "rb")
      if not f then return nil, "cannot read " .. dir .. host.sep .. p.still end
      local bytes = f:read("*a")
      f:close()
      parts[#parts + 1] = string.format(
          "<img src=\"data:image/jpeg;base64,%s\" width=\"%d\" height=\"%d\" alt=\"%s\" " ..
              "style=\"left:%dpx;top:%dpx\">\n",
          base64(bytes), w, h, escape(p.still), M.sheet.margin, top)
      caption = string.format("%s: %s s asked, frame at %s s", escape(p.still),
                              escape(p.requested), escape(p.frame))
      top = top + h
    else
      caption = string.format("point %d (%s s): no still, %s", i - 1, escape(p.requested),
                              escape(p.reason or p.status))
    end
    parts[#parts + 1] = string.format("<figcaption style=\"left:%dpx;top:%dpx\">%s</figcaption>\n",
                                      M.sheet.margin, top + 6, caption)
    top = top + M.sheet.caption
  end
  parts[#parts + 1] = "</body></html>\n"
  -- Whole or not at all: a reader never sees half a page.
  local part = file .. ".part"
  local out = io.open(part, "wb")
  local ok = false
  if out then
    ok = out:write(table.concat(parts)) ~= nil
    ok = out:close() and ok
  end
  os.remove(file)  -- Windows renames onto no existing name
  if not ok or not os.rename(part, file) then
    os.remove(part)
    return nil, "cannot write " .. file
  end
  return true
end

return M
