-- What the messaging service adds to plain XMPP for its clients.
--
-- On the user host:
--  * every chat message a client sends is stored for its receiver first, then acknowledged to
--    the sender with a message holding a "received" element (urn:xmpp:receipts) whose text is
--    the message id, plus a body; a message that cannot be stored is refused with an error
--    instead, so the sender keeps it;
--  * a stored message stays until the receiver's client answers it (the "received" answer every
--    client sends for each chat message): it is delivered at once to a receiver online, and
--    again with a delay stamp at the receiver's next login while unanswered. Nothing the server
--    acknowledged is lost when it is killed; a message may arrive twice, which clients drop;
--  * at a login, after those, what the server's offline module kept for the receiver (group
--    invitations, applications and their answers, removal notices) comes once, in the order it
--    came, each with a delay stamp;
--  * the seed accounts are created on start from the devserver's seed file, with their
--    SCRAM-SHA-1 credentials as stored there, under the user name and under "<appkey>_<user>";
--  * every error stanza to a client carries the legacy numeric "code" attribute beside its
--    condition, and an error answering a presence or subject change sent to a room echoes the
--    elements of that stanza (the client tells a refused join by its echoed "join");
--  * a room's destruction names affiliation and role "none" in every occupant's last presence;
--  * for tests, the file "drop-session" in the folder of the option "talvane_test_control",
--    holding a user name, drops that user's connection when its next group message comes, before
--    anything handles the message (as a line that breaks under it), and is then removed; each line
--    "<user> <n>" of the file "drop-in-handover" drops that user's connection once n of the
--    stanzas kept for it have been handed over (counted over both parts of the handover), one
--    line at each handover.
--    The file "acknowledge" holding "off" leaves every message unacknowledged, as a server
--    without the acknowledgement does.
--
-- On the group (multi-user chat) component, see the second half of this file.
local st = require "util.stanza";
local id = require "util.id";
local json = require "util.json";
local jid_bare = require "util.jid".bare;
local jid_split = require "util.jid".split;
local datamanager = require "util.datamanager";
local time_now = require "util.time".now;
local user_exists = require "core.usermanager".user_exists;
local jid_util = require "util.jid";

local stanza_errors_xmlns = "urn:ietf:params:xml:ns:xmpp-stanzas";
local muc_xmlns = "http://jabber.org/protocol/muc";
local muc_user_xmlns = "http://jabber.org/protocol/muc#user";
local muc_admin_xmlns = "http://jabber.org/protocol/muc#admin";

local test_control = module:get_option_string("talvane_test_control");

-- The first line of a test control file, or nil when there is none.
local function control_line(name)
	if not test_control then return nil; end
	local f = io.open(test_control .. "/" .. name);
	if not f then return nil; end
	local line = f:read("*l") or "";
	f:close();
	return line;
end

if module:get_host_type() ~= "component" then

local filters = require "util.filters";
local receipts_xmlns = "urn:xmpp:receipts";
local host = module.host;
local store_name = "talvane_pending";
-- Most messages kept for one receiver; past it a sender gets an error and keeps its message.
local pending_limit = module:get_option_number("talvane_pending_limit", 1000000);

local counts = {};    -- receiver -> number of stored messages (loaded on first use)
local answered = {};  -- receiver -> set of "<sender>\0<id>" answered since the last compaction
local answered_counts = {};  -- receiver -> number of entries in its answered set
local last_answer = {};      -- receiver -> time of its latest answer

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
	answered_counts[node] = nil;
	last_answer[node] = nil;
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

-- Each compaction rewrites the receiver's whole store, so it waits until the answers are at
-- least half of what is stored or have stopped coming for a while: a large batch being answered
-- costs a few rewrites of a shrinking store, and the server keeps reading its clients meanwhile.
local compaction_period = 5;
module:add_timer(compaction_period, function ()
	local now = time_now();
	for node in pairs(answered) do
		if answered_counts[node] * 2 >= stored_count(node)
			or now - last_answer[node] >= compaction_period then
			compact(node);
		end
	end
	return compaction_period;
end);

local function acknowledge(origin, message_id)
	-- For tests: a server without this acknowledgement (a standard one).
	if control_line("acknowledge") == "off" then return; end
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
	local key = jid_bare(stanza.attr.to or "") .. "\0" .. received.attr.id;
	if not done[key] then
		done[key] = true;
		answered_counts[origin.username] = (answered_counts[origin.username] or 0) + 1;
	end
	last_answer[origin.username] = time_now();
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

-- The tests' line that breaks while the server hands over what it kept: each line of
-- "drop-in-handover", "<user> <n>", drops that user's connection once n of the stanzas kept for
-- it have been handed over, at one handover each, in order. Answers that n, or nil.
local function handover_drop(node)
	local f = test_control and io.open(test_control .. "/drop-in-handover");
	if not f then return nil; end
	local lines = {};
	for line in f:lines() do lines[#lines + 1] = line; end
	f:close();
	local user, after = (lines[1] or ""):match("^(%S+)%s+(%d+)");
	if user ~= node then return nil; end
	table.remove(lines, 1);
	if #lines > 0 then
		f = io.open(test_control .. "/drop-in-handover", "w");
		f:write(table.concat(lines, "\n") .. "\n");
		f:close();
	else
		os.remove(test_control .. "/drop-in-handover");
	end
	return math.max(tonumber(after), 1);
end

-- What the server's own offline module stored for an absent user (every message to it that the
-- chat route above does not take: invitations, applications and their answers, removal notices).
local offline_store = module:open_store("offline", "archive");

-- At the receiver's login (its first available presence): every chat message not yet answered,
-- then what the offline store holds, each in the order it came. The offline store's stanzas are
-- never answered, so each is removed once handed over; those a broken line kept from the
-- receiver stay for its next login. This replaces the offline module's own handover.
module:hook("message/offline/broadcast", function (event)
	local origin = event.origin;
	local node = origin.username;
	compact(node);
	local drop_after = handover_drop(node);
	local handed = 0;
	-- Whether the handover goes on after this stanza: false once the session is gone, or at the
	-- tests' drop.
	local function hand_over(stanza, when)
		stanza:tag("delay", { xmlns = "urn:xmpp:delay", from = host, stamp = stamp(when) }):up();
		if not origin.send(stanza) then return false; end
		handed = handed + 1;
		if handed == drop_after then
			origin:close();
			return false;
		end
		return true;
	end
	for _, item in ipairs(datamanager.list_load(node, host, store_name) or {}) do
		if not hand_over(st.deserialize(item), item.when) then return true; end
	end
	local offline = {};
	for _, stanza, when in offline_store:find(node) or function() end do
		offline[#offline + 1] = { stanza = stanza, when = when };
	end
	local before = handed;
	for _, kept in ipairs(offline) do
		if not hand_over(kept.stanza, kept.when) then break; end
	end
	local sent = handed - before;
	if sent == #offline then
		if sent > 0 then offline_store:delete(node); end
	elseif sent > 0 then
		-- The oldest ones went out: only the rest stay.
		offline_store:delete(node, { truncate = #offline - sent });
	end
	return true;
end, 1);

-- A client's group message is acknowledged once it has passed every check that could refuse it.
local function acknowledge_groupchat(event)
	local origin, stanza = event.origin, event.stanza;
	if origin.type ~= "c2s" or stanza.attr.type ~= "groupchat" then return; end
	local message_id = stanza.attr.id;
	if not message_id or not stanza:get_child("body") then return; end
	acknowledge(origin, message_id);
end

module:hook("pre-message/bare", acknowledge_groupchat, -10);
module:hook("pre-message/full", acknowledge_groupchat, -10);

-- The tests' broken line: the named user's connection goes with its next group message.
module:hook("pre-message/bare", function(event)
	local origin, stanza = event.origin, event.stanza;
	if origin.type ~= "c2s" or stanza.attr.type ~= "groupchat" then return; end
	local user = control_line("drop-session");
	if user == nil or user ~= origin.username then return; end
	os.remove(test_control .. "/drop-session");
	origin:close();
	return true;
end, 100);

-- The legacy error codes of the defined conditions.
local legacy_codes = {
	["bad-request"] = 400, ["conflict"] = 409, ["feature-not-implemented"] = 501,
	["forbidden"] = 403, ["gone"] = 302, ["internal-server-error"] = 500,
	["item-not-found"] = 404, ["jid-malformed"] = 400, ["not-acceptable"] = 406,
	["not-allowed"] = 405, ["not-authorized"] = 401, ["payment-required"] = 402,
	["policy-violation"] = 405, ["recipient-unavailable"] = 404, ["redirect"] = 302,
	["registration-required"] = 407, ["remote-server-not-found"] = 404,
	["remote-server-timeout"] = 504, ["resource-constraint"] = 500,
	["service-unavailable"] = 503, ["subscription-required"] = 407,
	["undefined-condition"] = 500, ["unexpected-request"] = 400,
};

local function is_component(host)
	local h = host and hosts[host];
	return h and h.type == "component";
end

-- What a client last sent to a room, so that an error answering it can echo it: presences by the
-- occupant address, subject changes by stanza id. Bounded per session.
local max_remembered = 64;
local function remember(session, key, children)
	local sent = session.talvane_sent;
	if not sent then
		sent = { order = {} };
		session.talvane_sent = sent;
	end
	if not sent[key] then
		table.insert(sent.order, key);
		if #sent.order > max_remembered then
			sent[table.remove(sent.order, 1)] = nil;
		end
	end
	sent[key] = children;
end

local function incoming(stanza, session)
	if not stanza.attr or stanza.attr.type == "error" then return stanza; end
	local to = stanza.attr.to;
	local _, host = jid_util.split(to);
	if not is_component(host) then return stanza; end
	if stanza.name == "presence" and stanza.attr.type == nil then
		local children = {};
		for _, tag in ipairs(stanza.tags) do
			if tag.attr.xmlns == muc_xmlns then table.insert(children, st.clone(tag)); end
		end
		if #children > 0 then remember(session, "p:" .. jid_util.prep(to), children); end
	elseif stanza.name == "message" and stanza.attr.id and stanza:get_child("subject") then
		remember(session, "m:" .. stanza.attr.id, { st.clone(stanza:get_child("subject")) });
	end
	return stanza;
end

-- A room's destruction ends every occupancy with affiliation and role "none" (as the group
-- protocol has it; Prosody names the affiliation the user had).
local function mark_destroy(stanza)
	local x = stanza:get_child("x", muc_user_xmlns);
	if not x or not x:get_child("destroy") then return; end
	for item in x:childtags("item") do
		item.attr.affiliation = "none";
		item.attr.role = "none";
	end
end

local function outgoing(stanza, session)
	if not stanza.attr then return stanza; end
	if stanza.name == "presence" and stanza.attr.type == "unavailable" then mark_destroy(stanza); end
	if stanza.attr.type ~= "error" then return stanza; end
	local error = stanza:get_child("error");
	if error and not error.attr.code then
		for _, condition in ipairs(error.tags) do
			if condition.attr.xmlns == stanza_errors_xmlns and legacy_codes[condition.name] then
				error.attr.code = tostring(legacy_codes[condition.name]);
				break;
			end
		end
	end
	local sent = session.talvane_sent;
	if sent and (stanza.name == "presence" or stanza.name == "message") and #stanza.tags == 1 then
		local key = stanza.name == "presence" and ("p:" .. (jid_util.prep(stanza.attr.from) or ""))
			or ("m:" .. (stanza.attr.id or ""));
		local children = sent[key];
		if children then
			local echoed = st.clone(stanza);
			for _, child in ipairs(children) do echoed:add_child(st.clone(child)); end
			return echoed;
		end
	end
	return stanza;
end

module:hook("resource-bind", function(event)
	filters.add_filter(event.session, "stanzas/in", incoming);
	filters.add_filter(event.session, "stanzas/out", outgoing);
end);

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

-- For tests, the file "server-time" holding "off" makes the server answer the time request as
-- a server without a time module does (service-unavailable).
module:hook("iq-get/host/urn:xmpp:time:time", function(event)
	if control_line("server-time") ~= "off" then return; end
	event.origin.send(st.error_reply(event.stanza, "cancel", "service-unavailable"));
	return true;
end, 10);

return;
end

-- On the group component (loaded there beside "muc"):
--  * disco#items to the service without a node lists the rooms the asker is affiliated with; with
--    the app key as node it lists the app's public rooms, each name followed by " (count)";
--  * room information carries "muc#roominfo_maxusers", "muc#roominfo_affiliations" and the
--    feature "muc_allowinvites" when members may invite;
--  * the configuration form offers the fields the client writes that Prosody lacks
--    ("muc#roomconfig_maxusers", "public_list", "members_by_default", "allow_private_messages",
--    "muc#roomconfig_passwordprotectedroom", "muc#roomconfig_allowinvites"); like Prosody's own,
--    a field whose option is unset carries no value;
--  * whoever enters an open room whose "members_by_default" is on becomes a member;
--  * every occupant, and anyone for a public room, may read the four affiliation lists;
--  * a member may change its own affiliation to none (leave), admin (block the group's messages)
--    or back to member; affiliation requests with several items are carried out item by item;
--  * the admin affiliation means "blocked the group": such a user is a plain participant, may not
--    change others' affiliations, and receives none of the room's messages;
--  * an account's user name is its own nickname in every room: nobody else may enter (or rename
--    themselves) under it, so the nickname a group message comes from names its real sender;
--  * for tests, the file "room-list" in the folder of the option "talvane_test_control" changes
--    the answer to the account's room list: "hold" sends none, "fail" an error, "public" lists
--    every public room instead of the asker's rooms; the file
--    "occupant-resource" makes the room follow each entry with a presence from an occupant of
--    that resource (its first line, which may be empty), as a faulty service would send it; the
--    file "join-delay", holding a user name and a number of seconds on one line, has that user's
--    entries into rooms handled that much later, as over a slow line; the file "nicknames"
--    holding "free" lets anyone take any free nickname, an account's user name too.

local mod_muc = module:depends("muc");
local get_room_from_jid = rawget(mod_muc, "get_room_from_jid");
local all_rooms = rawget(mod_muc, "all_rooms");

local default_max_users = 200;

local function max_users(room)
	return room._data.talvane_max_users or default_max_users;
end

local function count_affiliated(room)
	local n = 0;
	for _, affiliation in pairs(room._affiliations) do
		if affiliation == "owner" or affiliation == "admin" or affiliation == "member" then n = n + 1; end
	end
	return n;
end

local function is_affiliated(room, jid)
	local a = room:get_affiliation(jid);
	return a == "owner" or a == "admin" or a == "member";
end

-- The tests' word for the account's room list ("hold", "fail"), or nil.
local function room_list_control()
	return control_line("room-list");
end

-- Room lists.
module:hook("iq-get/host/http://jabber.org/protocol/disco#items:query", function(event)
	local origin, stanza = event.origin, event.stanza;
	local node = stanza.tags[1].attr.node;
	local asker = jid_util.bare(stanza.attr.from);
	local reply = st.reply(stanza):query("http://jabber.org/protocol/disco#items");
	if node == nil or node == "" then
		local control = room_list_control();
		if control == "hold" then return true; end
		if control == "fail" then
			origin.send(st.error_reply(stanza, "wait", "internal-server-error"));
			return true;
		end
		for room in all_rooms() do
			-- "public": every public room, whoever asks, as a service that lists them all does.
			local listed;
			if control == "public" then listed = room:get_public(); else listed = is_affiliated(room, asker); end
			if not room._data.destroyed and listed then
				reply:tag("item", { jid = room.jid, name = room:get_name() or jid_util.node(room.jid) }):up();
			end
		end
	else
		local prefix = node .. "_";
		for room in all_rooms() do
			local room_node = jid_util.node(room.jid) or "";
			if not room._data.destroyed and room:get_public() and room._data.talvane_public_list ~= false
				and room_node:sub(1, #prefix) == prefix then
				local name = room:get_name() or room_node;
				reply:tag("item", { jid = room.jid, name = name .. " (" .. count_affiliated(room) .. ")" }):up();
			end
		end
	end
	origin.send(reply);
	return true;
end, 10);

-- Room information.
module:hook("muc-disco#info", function(event)
	local room = event.room;
	table.insert(event.form, { name = "muc#roominfo_maxusers", label = "Maximum number of users" });
	event.formdata["muc#roominfo_maxusers"] = tostring(max_users(room));
	table.insert(event.form, { name = "muc#roominfo_affiliations", label = "Number of members" });
	event.formdata["muc#roominfo_affiliations"] = tostring(count_affiliated(room));
	if room._data.allow_member_invites then
		event.reply:tag("feature", { var = "muc_allowinvites" }):up();
	end
end);

-- Configuration.
local function boolean_field(name, label, value)
	return { name = name, type = "boolean", label = label, value = value and true or false };
end

module:hook("muc-config-form", function(event)
	local room, form = event.room, event.form;
	table.insert(form, { name = "muc#roomconfig_maxusers", type = "text-single",
		label = "Maximum number of users", value = tostring(max_users(room)) });
	table.insert(form, boolean_field("public_list", "List the room publicly",
		room._data.talvane_public_list ~= false));
	table.insert(form, boolean_field("members_by_default", "Occupants are members by default",
		room._data.talvane_members_by_default ~= false));
	table.insert(form, boolean_field("allow_private_messages", "Allow private messages",
		room._data.talvane_allow_private_messages));
	table.insert(form, boolean_field("muc#roomconfig_passwordprotectedroom", "Password protected",
		room:get_password() ~= nil));
	table.insert(form, boolean_field("muc#roomconfig_allowinvites", "Members may invite",
		room._data.allow_member_invites));
end, 10);

local function store_option(key, convert)
	return function(event)
		local value = convert and convert(event.value) or event.value;
		if event.room._data[key] ~= value then
			event.room._data[key] = value;
			event.status_codes["104"] = true;
		end
	end
end

module:hook("muc-config-submitted/muc#roomconfig_maxusers", store_option("talvane_max_users", function(v)
	local n = tonumber(v);
	return n and n >= 1 and math.floor(n) or nil;
end));
module:hook("muc-config-submitted/public_list", store_option("talvane_public_list"));
module:hook("muc-config-submitted/members_by_default", store_option("talvane_members_by_default"));
module:hook("muc-config-submitted/allow_private_messages", store_option("talvane_allow_private_messages"));
-- Runs before the fields one by one (in no fixed order): an unprotected room keeps no secret, and
-- the client's invitation switch decides Prosody's own.
local prosody_member_invites = "{http://prosody.im/protocol/muc}roomconfig_allowmemberinvites";
module:hook("muc-config-submitted", function(event)
	local fields = event.fields;
	if fields["muc#roomconfig_passwordprotectedroom"] == false then
		fields["muc#roomconfig_roomsecret"] = "";
	end
	if fields["muc#roomconfig_allowinvites"] ~= nil then
		fields[prosody_member_invites] = fields["muc#roomconfig_allowinvites"];
	end
end);

module:hook("muc-occupant-pre-join", function(event)
	local room, stanza = event.room, event.stanza;
	if room:get_affiliation(stanza.attr.from) == "owner" then return; end
	local n = 0;
	for _ in room:each_occupant() do n = n + 1; end
	if n >= max_users(room) then
		event.origin.send(st.error_reply(stanza, "wait", "service-unavailable", "The room is full", room.jid));
		return true;
	end
end, 5);

-- The account a nickname is reserved for: the user name part of "<appkey>_<user>" or "<user>".
local user_host = module:get_option_string("talvane_user_host", (module.host:gsub("^[^.]+%.", "")));
local function owner_of_nick(nick)
	if not user_host or not nick or nick == "" then return nil; end
	if user_exists(nick, user_host) then return nick; end
	return nil;
end

local function user_name_of(jid)
	local node = jid_util.node(jid) or "";
	return node:match("^.+_([^_]+)$") or node;
end

-- A nickname that is another account's user name is refused, on entry and on a change of name,
-- unless the tests' "nicknames" file holds "free" (a standard service, where any free nickname
-- may be taken).
local function check_nick(event)
	if control_line("nicknames") == "free" then return; end
	local stanza = event.stanza;
	local nick = jid_util.resource(stanza.attr.to);
	local owner = owner_of_nick(nick);
	if owner and owner ~= user_name_of(stanza.attr.from) then
		event.origin.send(st.error_reply(stanza, "cancel", "conflict", "This nickname is reserved", event.room.jid));
		return true;
	end
end
module:hook("muc-occupant-pre-join", check_nick, 6);
module:hook("muc-occupant-pre-change", function(event)
	if event.dest_occupant.nick ~= event.orig_occupant.nick then return check_nick(event); end
end, 6);

-- Affiliation lists for every occupant, and for anyone when the room is public.
module:hook("iq-get/bare/http://jabber.org/protocol/muc#admin:query", function(event)
	local origin, stanza = event.origin, event.stanza;
	local room = get_room_from_jid(jid_util.bare(stanza.attr.to));
	if not room or room._data.destroyed then return; end
	local item = stanza.tags[1].tags[1];
	local affiliation = item and item.attr.affiliation;
	if not affiliation or item.attr.role then return; end
	local asker = stanza.attr.from;
	if not (room:get_public() or is_affiliated(room, asker) or room:get_occupant_jid(asker)) then return; end
	local reply = st.reply(stanza):query(muc_admin_xmlns);
	for jid in room:each_affiliation(affiliation) do
		reply:tag("item", { affiliation = affiliation, jid = jid, nick = room:get_registered_nick(jid) }):up();
	end
	origin.send(reply:up());
	return true;
end, 10);

local own_changes = { none = true, member = true, admin = true };

-- One affiliation or role item; answers ok, or nil with the error's type and condition.
local function apply_item(room, actor, item)
	local target = item.attr.jid and jid_util.prep(item.attr.jid);
	local reason = item:get_child_text("reason");
	if item.attr.affiliation and target and not item.attr.role then
		target = jid_util.bare(target);
		local actor_affiliation = room:get_affiliation(actor);
		if target == jid_util.bare(actor) and own_changes[item.attr.affiliation]
			and (actor_affiliation == "member" or actor_affiliation == "admin") then
			return room:set_affiliation(true, target, item.attr.affiliation, reason);
		end
		if actor_affiliation ~= "owner" then return nil, "cancel", "not-allowed"; end
		return room:set_affiliation(actor, target, item.attr.affiliation, reason);
	elseif item.attr.role and not item.attr.affiliation then
		local nick = item.attr.nick;
		if not nick and target then
			local occupant_jid = room:get_occupant_jid(target);
			nick = occupant_jid and jid_util.resource(occupant_jid);
		end
		-- A role of someone who is not in the room: nothing to change.
		if not nick or not room:get_occupant_by_nick(room.jid .. "/" .. nick) then return true; end
		if room:get_affiliation(actor) ~= "owner" then return nil, "cancel", "not-allowed"; end
		return room:set_role(actor, room.jid .. "/" .. nick, item.attr.role, reason);
	end
	return nil, "modify", "bad-request";
end

module:hook("iq-set/bare/http://jabber.org/protocol/muc#admin:query", function(event)
	local origin, stanza = event.origin, event.stanza;
	local room = get_room_from_jid(jid_util.bare(stanza.attr.to));
	if not room or room._data.destroyed then return; end
	local items = {};
	for item in stanza.tags[1]:childtags("item") do table.insert(items, item); end
	if #items == 0 then return; end
	for _, item in ipairs(items) do
		local ok, err_type, condition = apply_item(room, stanza.attr.from, item);
		if not ok then
			room:save(true);
			origin.send(st.error_reply(stanza, err_type, condition));
			return true;
		end
	end
	room:save(true);
	origin.send(st.reply(stanza));
	return true;
end, 10);

-- "Occupants are members by default" (the client's rooms that are open to all): whoever enters
-- becomes a member, so that the room is among the account's rooms after the next login and the
-- member may leave or block it by its own affiliation.
module:hook("muc-occupant-joined", function(event)
	local room = event.room;
	if room._data.talvane_members_by_default ~= true or room:get_members_only() then return; end
	local bare = event.occupant and event.occupant.bare_jid;
	if bare and room:get_affiliation(bare) == nil then
		room:set_affiliation(true, bare, "member");
		room:save(true);
	end
end);

-- The tests' slow line: an entry of the user named in "join-delay" is handled once its seconds
-- have passed, unless the session it came from has ended by then.
local delayed_joins = setmetatable({}, { __mode = "k" });
module:hook("presence/full", function(event)
	local origin, stanza = event.origin, event.stanza;
	if delayed_joins[stanza] or stanza.attr.type ~= nil or not stanza:get_child("x", muc_xmlns) then
		return;
	end
	local user, seconds = (control_line("join-delay") or ""):match("^(%S+)%s+(%d+)");
	if not user or jid_util.node(stanza.attr.from) ~= user then return; end
	delayed_joins[stanza] = true;
	module:add_timer(tonumber(seconds), function()
		if not origin.destroyed then module:fire_event("presence/full", event); end
	end);
	return true;
end, 100);

-- A faulty service's occupant: its address is the room's with whatever resource the test gave,
-- unprepared.
module:hook("muc-occupant-joined", function(event)
	local resource = control_line("occupant-resource");
	if resource == nil then return; end
	local room = event.room;
	room:broadcast(st.presence({ from = room.jid .. "/" .. resource })
		:tag("x", { xmlns = muc_user_xmlns })
		:tag("item", { affiliation = "member", role = "participant" }):up():up());
end, -10);

-- An invitation names the inviter by address, not by nickname in the room.
module:hook("muc-invite", function(event)
	local room = event.room;
	local x = event.stanza:get_child("x", muc_user_xmlns);
	local invite = x and x:get_child("invite");
	local from = invite and invite.attr.from;
	if not from then return; end
	local occupant = room:get_occupant_by_nick(from);
	invite.attr.from = occupant and occupant.bare_jid or jid_util.bare(from);
end, 100);

-- Admins have blocked the group: participants without moderation, and no traffic.
module:hook("muc-get-default-role", function(event)
	if event.affiliation == "admin" then return "participant"; end
end, 0);

module:hook("muc-broadcast-message", function(event)
	local room, stanza = event.room, event.stanza;
	if not stanza:get_child("body") then return; end
	-- Kept in the room's history as the broadcast this replaces would: a member's next join
	-- asks for what was said since its newest stored message.
	if module:fire_event("muc-message-is-historic", event) then
		module:fire_event("muc-add-history", event);
	end
	room:broadcast(stanza, function(_, occupant)
		return room:get_affiliation(occupant.bare_jid) ~= "admin";
	end);
	return true;
end, 10);

-- Nor the history at a join.
module:hook("muc-get-history", function(event)
	if event.room:get_affiliation(jid_util.bare(event.to)) ~= "admin" then return; end
	event.next_stanza = function() end;
	return true;
end, 10);
