-- Run by neovim_test.sh after the recipe: waits for the tsgo client on the current buffer, asks
-- for a hover at KESTAL_TEST_LINE:KESTAL_TEST_CHARACTER, notes the advertisements while the
-- session is open, and writes both to KESTAL_TEST_OUT. Exits with status 1 on any failure.
local function finish(ok, text)
  local out = io.open(vim.env.KESTAL_TEST_OUT, 'w')
  out:write(text)
  out:close()
  vim.cmd(ok and 'qall!' or 'cquit! 1')
end

local client
local attached = vim.wait(30000, function()
  for _, c in pairs(vim.lsp.buf_get_clients(0)) do
    client = c
  end
  return client ~= nil and client.server_capabilities ~= nil
    and next(client.server_capabilities) ~= nil
end, 50)
if not attached then
  finish(false, 'no initialised tsgo client on ' .. vim.api.nvim_buf_get_name(0))
  return
end

local params = {
  textDocument = { uri = vim.uri_from_bufnr(0) },
  position = { line = tonumber(vim.env.KESTAL_TEST_LINE), character = tonumber(vim.env.KESTAL_TEST_CHARACTER) },
}
local replies = vim.lsp.buf_request_sync(0, 'textDocument/hover', params, 30000) or {}
local reply = replies[client.id] or {}
local advertisements = vim.fn.glob(vim.env.XDG_RUNTIME_DIR .. '/kestal-relay/*.json', true, true)
local names = {}
for _, path in ipairs(advertisements) do
  table.insert(names, vim.fn.fnamemodify(path, ':t'))
end
local value = reply.result and reply.result.contents and reply.result.contents.value
finish(value ~= nil, table.concat(names, ' ') .. '\n' .. (value or vim.inspect(reply)))
