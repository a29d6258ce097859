-- What the messaging service adds to plain XMPP for its clients:
--  * every chat message a client sends is stored for its receiver first, then acknowledged to
--    the sender with a message holding a "received" element (urn:xmpp:receipts) whose text is
--    the message id, plus a body; a message that cannot be stored is refused with an error
--    instead, so the sender keeps it;
--  * a stored message stays until the receiver's client answers it (the "received" answer every
--    client sends for each chat message): it is delivered at once to a receiver online, and
--    again with a delay stamp at the receiver's next login while unanswered. Nothing the server
--    acknowledged is lost when it is killed; a message may arrive twice, which clients drop;
--  * the seed accounts are created on start from the devserver's seed file, with their
--    SCRAM-SHA-1 credentials as stored there, under the user name and under "<appkey>_<user>".
local st = require "util.stanza";
local id = require "util.id";
local json = require "util.json";
local jid_bare = require "util.jid".bare;
local jid_split = require "util.jid".split;
local datamanager = require "util.datamanager";
local time_now = require "util.time".now;
local user_exists = require "core.usermanager".user_exists;

local receipts_xmlns = "urn:xmpp:receipts";
local host = module.host;
local store_name = "talvane_pending";
-- Most messages kept for one receiver; past it a sender gets an error and keeps its message.
local pending_limit = module:get_option_number("talvane_pending_limit", 1000000);

local counts = {};    -- receiver -> number of stored messages (loaded on first use)
local answered = {};  -- receiver -> set of "<sender>\0<id>" answered since the last compaction

local function stored_count(node)
	local n = counts[node];
	if n == nil then
		local items = datamanager.list_load(node, host, store_name);
		n = items and #items or 0;
		counts[node] = n;
	end
	return n;
end

-- Drops the answered messages from the receiver's store.
local function compact(node)
	local done = answered[node];
	if not done then return; end
	answered[node] = nil;
	local items = datamanager.list_load(node, host, store_name);
	if not items then return; end
	local kept = {};
	for _, item in ipairs(items) do
		if not done[(item.sender or "") .. "\0" .. (item.attr.id or "")] then
			kept[#kept + 1] = item;
		end
	end
	if #kept ~= #items then
		datamanager.list_store(node, host, store_name, #kept > 0 and kept or nil);
	end
	counts[node] = #kept;
end

-- Each compaction rewrites the receiver's whole store: a few seconds apart, so that a large
-- batch being answered costs a handful of rewrites, not one per answer.
local compaction_period = 5;
module:add_timer(compaction_period, function ()
	for node in pairs(answered) do compact(node); end
	return compaction_period;
end);

local function acknowledge(origin, message_id)
	origin.send(st.message({ from = host, to = origin.full_jid, id = id.medium() })
		:text_tag("received", message_id, { xmlns = receipts_xmlns })
		:text_tag("body", message_id));
end

local function deliver(stanza, to, bare)
	local full = prosody.full_sessions[to];
	if full and full.send(stanza) then return; end
	local user = prosody.bare_sessions[bare];
	local recipients = user and user.top_resources;
	if not recipients then return; end
	for i = 1, #recipients do recipients[i].send(stanza); end
end

-- A client's chat message to a local user: stored, acknowledged, delivered.
local function route(event)
	local origin, stanza = event.origin, event.stanza;
	if origin.type ~= "c2s" or stanza.attr.type ~= "chat" then return; end
	local message_id = stanza.attr.id;
	if not message_id or not stanza:get_child("body") then return; end
	local to = stanza.attr.to;
	local bare = jid_bare(to);
	local node, to_host = jid_split(bare);
	if not node or to_host ~= host or not user_exists(node, host) then return; end
	local item = st.preserialize(st.clone(stanza));
	item.sender = jid_bare(stanza.attr.from or origin.full_jid);
	item.when = time_now();
	local ok, err;
	if stored_count(node) >= pending_limit then
		err = "the receiver's message store is full";
	else
		ok, err = datamanager.list_append(node, host, store_name, item);
	end
	if not ok then
		module:log("warn", "message %s to %s refused: %s", message_id, bare, tostring(err));
		origin.send(st.error_reply(stanza, "wait", "resource-constraint", tostring(err)));
		return true;
	end
	counts[node] = stored_count(node) + 1;
	acknowledge(origin, message_id);
	deliver(stanza, to, bare);
	return true;
end

-- Runs before the routing of plain XMPP (priority -1).
module:hook("message/bare", route, 1);
module:hook("message/full", route, 1);

-- The receiver's answer ("received" with the id, no body) releases the stored message; the
-- answer goes no further.
local function answer(event)
	local origin, stanza = event.origin, event.stanza;
	if origin.type ~= "c2s" or stanza:get_child("body") then return; end
	local received = stanza:get_child("received", receipts_xmlns);
	if not received or not received.attr.id or not origin.username then return; end
	local done = answered[origin.username];
	if not done then
		done = {};
		answered[origin.username] = done;
	end
	done[jid_bare(stanza.attr.to or "") .. "\0" .. received.attr.id] = true;
	return true;
end

module:hook("pre-message/bare", answer, 1);
module:hook("pre-message/full", answer, 1);
module:hook("pre-message/host", answer, 1);

local function stamp(when)
	local seconds = math.floor(when);
	return os.date("!%Y-%m-%dT%H:%M:%S", seconds)
		.. string.format(".%03dZ", math.floor((when - seconds) * 1000));
end

-- At the receiver's login (its first available presence), every message not yet answered.
module:hook("message/offline/broadcast", function (event)
	local origin = event.origin;
	local node = origin.username;
	compact(node);
	local items = datamanager.list_load(node, host, store_name);
	for _, item in ipairs(items or {}) do
		local stanza = st.deserialize(item);
		stanza:tag("delay", { xmlns = "urn:xmpp:delay", from = host, stamp = stamp(item.when) }):up();
		origin.send(stanza);
	end
	return true;
end, 1);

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
