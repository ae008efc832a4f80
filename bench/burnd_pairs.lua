-- wrk script: upload-then-retrieve pairs of 1 KiB blobs. Each thread keeps the ids its uploads
-- were given and retrieves them next, so every blob is stored once and burned once.
local blob = string.rep("A", 1362) .. "=="  -- 1,021 bytes in canonical standard base64
local body = '{"ciphertext":"' .. blob .. '","ttl_seconds":600}'
local ids = {}
local post = wrk.format("POST", "/store/v2/burn_secret",
                        {["Content-Type"] = "application/json"}, body)

request = function()
  local id = table.remove(ids)
  if id then
    return wrk.format("GET", "/store/v2/burn_secret/" .. id)
  end
  return post
end

response = function(status, headers, body)
  if status == 201 or status == 200 then
    local id = string.match(body, '"id":%s*"([^"]+)"')
    if id then
      table.insert(ids, id)
    end
  end
end
