-- The soak mix, with Basic credentials on every call (each call opens a fresh
-- session): menu and tab reads, an order now and then, and bad requests (deep
-- nesting, control bytes in the query, unknown operation, wrong password).
-- args: auth, pause in ms between a connection's calls.
local counter = 0
setup = function(thread)
  thread:set("id", counter)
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
