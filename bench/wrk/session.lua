-- GET with Basic credentials once, then the session the first answer gives.
local session = nil
local path, auth
init = function(args)
  path = args[1]
  auth = args[2]
end
request = function()
  if session then
    return wrk.format("GET", path, { ["Pragma"] = "dssession=" .. session })
  end
  return wrk.format("GET", path, { ["Authorization"] = auth })
end
response = function(status, headers, body)
  if not session then
    local p = headers["Pragma"] or headers["pragma"]
    if p then session = p:match("dssession=([^,]+)") end
  end
end
