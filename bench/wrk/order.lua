-- POST Comanda: 3 new lines with 2 add-ons each, for printers 1, 2 and 1.
-- args: auth, "distinct" | "same", first table number. Run with one connection per
-- thread: "distinct" gives each connection (waiter) a table of its own from the first
-- table on; "same" puts every order on the first table.
local counter = 0
setup = function(thread)
  thread:set("id", counter)
  counter = counter + 1
end
local auth, mesa, body
init = function(args)
  auth = args[1]
  local first = tonumber(args[3] or "700")
  if args[2] == "same" then mesa = first else mesa = first + id end
  local function line(printer)
    return '{"idproduto":401,"nomeproduto":"FILE A PARMEGIANA","quantidade":1,"unidade":"UN",' ..
      '"valorunitario":58.9,"observacao":"sem sal","impressora":' .. printer .. ',"novo":true,"adicionais":[' ..
      '{"id":4,"tipo":"+","descricao":"BACON EXTRA","valor":6},{"id":5,"tipo":"+","descricao":"QUEIJO EXTRA","valor":5}]}'
  end
  body = '{"idconta":' .. mesa .. ',"mesa":' .. mesa .. ',"garcom":{"id":1,"nome":"ANA","idfuncionario":101},' ..
    '"hrabertura":"2026-12-12T20:00:00","responsavel":"BENCH","itens":[' .. line(1) .. ',' .. line(2) .. ',' .. line(1) .. ']}'
end
request = function()
  return wrk.format("POST", "/datasnap/rest/TTovakMobileServer/Comanda",
    { ["Authorization"] = auth, ["Content-Type"] = "text/plain;charset=UTF-8" }, body)
end
