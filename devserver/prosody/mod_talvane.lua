-- What the messaging service adds to plain XMPP for its clients:
--  * every chat message a client sends is acknowledged by the server with a message holding a
--    "received" element (urn:xmpp:receipts) whose text is the message id, plus a body;
--  * the seed accounts are created on start from the devserver's seed file, with their
--    SCRAM-SHA-1 credentials as stored there, under the user name and under "<appkey>_<user>".
local st = require "util.stanza";
local id = require "util.id";
local json = require "util.json";

local receipts_xmlns = "urn:xmpp:receipts";

local function acknowledge(event)
	local origin, stanza = event.origin, event.stanza;
	if origin.type ~= "c2s" then return; end
	local t = stanza.attr.type;
	if t ~= "chat" and t ~= "groupchat" then return; end
	local message_id = stanza.attr.id;
	if not message_id or not stanza:get_child("body") then return; end
	origin.send(st.message({ from = module.host, to = origin.full_jid, id = id.medium() })
		:text_tag("received", message_id, { xmlns = receipts_xmlns })
		:text_tag("body", message_id));
end

-- Low priority: runs once the stanza has passed every check that could refuse it.
module:hook("pre-message/bare", acknowledge, -10);
module:hook("pre-message/full", acknowledge, -10);
module:hook("pre-message/host", acknowledge, -10);

local seed_file = module:get_option_string("talvane_seed_file");
if seed_file then
	local f = io.open(seed_file);
	if not f then
		module:log("error", "seed file %s cannot be read", seed_file);
	else
		local seed = json.decode(f:read("*a"));
		f:close();
		local accounts = module:open_store("accounts");
		local made = 0;
		-- The client addresses a user as "<appkey>_<user>"; the bare user name is kept as well for
		-- tools that speak plain XMPP. The SCRAM entries do not depend on the account name.
		local appkey = seed and seed.messaging and seed.messaging.appKey;
		for _, account in ipairs(seed and seed.messaging and seed.messaging.accounts or {}) do
			local scram = account.scram;
			local names = { account.username };
			if appkey then names[2] = appkey .. "_" .. account.username; end
			for _, name in ipairs(names) do
				if scram and not accounts:get(name) then
					accounts:set(name, {
						salt = scram.salt;
						iteration_count = scram.iterations;
						stored_key = scram.storedKey;
						server_key = scram.serverKey;
					});
					made = made + 1;
				end
			end
		end
		module:log("info", "%d seed accounts created", made);
	end
end
