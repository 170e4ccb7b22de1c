-- The soak mix, with Basic credentials on every call (each call opens a fresh
-- session): menu and tab reads, an order now and then, and bad requests (deep
-- nesting, control bytes in the query, unknown operation, wrong password).
-- args: auth, pause in ms between a connection's calls.
local counter = 0
local threads = {}
setup = function(thread)
  thread:set("id", counter)
  table.insert(threads, thread)
  counter = counter + 1
end
local api = "/datasnap/rest/TTovakMobileServer/"
local deep = string.rep("[", 5000) .. string.rep("]", 5000)
local auth, pause, order
local n = 0
init = function(args)
  auth = args[1]
  pause = tonumber(args[2])
  local mesa = 730 + id
  local line = '{"idproduto":401,"nomeproduto":"FILE A PARMEGIANA","quantidade":1,"unidade":"UN",' ..
    '"valorunitario":58.9,"observacao":"sem sal","impressora":1,"novo":true,"adicionais":[]}'
  order = '{"idconta":' .. mesa .. ',"mesa":' .. mesa .. ',"garcom":{"id":1,"nome":"ANA","idfuncionario":101},' ..
    '"hrabertura":"2026-12-12T20:00:00","responsavel":"SOAK","itens":[' .. line .. ']}'
end
delay = function()
  return pause
end
request = function()
  n = n + 1
  local h = { ["Authorization"] = auth, ["Content-Type"] = "text/plain;charset=UTF-8" }
  if n % 1000 == 0 then return wrk.format("POST", api .. "Comanda", h, order) end
  local k = n % 10
  if k == 1 then return wrk.format("POST", api .. "Comanda", h, deep) end
  if k == 2 then return wrk.format("GET", api .. "GetMaximoComandas?x%00%1B=%07" .. n, h) end
  if k == 3 then return wrk.format("GET", api .. "Nada", h) end
  if k == 4 then
    return wrk.format("GET", api .. "GetComandaFinal", { ["Authorization"] = "Basic VG92YWtNb2JpbGU6eA==" })
  end
  if k <= 6 then return wrk.format("GET", api .. "GetComanda/20", h) end
  return wrk.format("GET", api .. "ListarProdutosGrupo/90", h)
end
statuses = {}
response = function(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
end
-- Answers by status over all threads (expected: 200 for 6 calls in 10, 409, 403 and
-- 500 for the bad ones).
done = function(summary, latency, requests)
  local total = {}
  for _, t in ipairs(threads) do
    for status, n in pairs(t:get("statuses")) do total[status] = (total[status] or 0) + n end
  end
  for status, n in pairs(total) do io.write(string.format("status %d: %d\n", status, n)) end
end
