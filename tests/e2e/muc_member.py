#!/usr/bin/python3
"""A room member on an ordinary XMPP client library (slixmpp, multi-user chat), for the group
tests: it proves that the client's rooms are plain multi-user chat rooms.

    muc_member.py JID PASSWORD HOST PORT CA_FILE

Commands come on stdin, one JSON object a line:
    {"op": "join", "room": R, "nick": N}          enter a room (made when missing)
    {"op": "create", "room": R, "nick": N, "name": M, "subject": S, "persistent": P, "public": U}
                                                  make a room the ordinary way: enter it, submit
                                                  the configuration form (only the room's name
                                                  filled, when M is given, and the room made
                                                  persistent when P is true, public when U is),
                                                  then set the subject
    {"op": "say", "room": R, "body": B, "stamp": T, "id": I}   a groupchat message; with T,
                                                  carrying a delay element (urn:xmpp:delay) of
                                                  its own with that stamp, as a client may write
                                                  one; with I, under that id
    {"op": "chat", "to": J, "id": I, "body": B}   a one-to-one chat message with that id
    {"op": "invite", "room": R, "jid": J, "reason": T}   a mediated invitation through the room
    {"op": "affiliate", "room": R, "jid": J, "affiliation": A}   set J's affiliation (the room's
                                                  owner); affiliated(room, jid) once the room took it
    {"op": "leave", "room": R}
    {"op": "destroy", "room": R}
    {"op": "quit"}                                log off: the process ends once the server has
                                                  closed the stream too
Events go to stdout, one JSON object a line, flushed at once:
    ready | joined(room, nick) | created(room) | join-failed(room, condition) | message(room, nick, body)
    | invited(room, inviter, reason) | left(room, status codes) | destroyed(room)
    | affiliated(room, jid)
    | received(kind, from): any other message, in the order it came; kind is "chat:BODY", the
      muc#user element's first child ("invite", "apply", "accept", "decline", with ":TYPE" when it
      has a type), "direct" for an invitation straight from an account (jabber:x:conference), or
      "other"
    | occupant(room, nick, type): another occupant's presence in a room the member is in
    | error(op, text)
"""
import asyncio
import json
import os
import sys

import slixmpp
from slixmpp.xmlstream import ET
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import StanzaPath

MUC_USER = "{http://jabber.org/protocol/muc#user}"


def emit(event, **fields):
    fields["event"] = event
    sys.stdout.write(json.dumps(fields, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class Member(slixmpp.ClientXMPP):
    def __init__(self, jid, password):
        super().__init__(jid, password)
        self.register_plugin("xep_0030")
        self.register_plugin("xep_0045")
        self.nicks = {}
        self.entering = {}
        self.pending = b""
        self.add_event_handler("session_start", self.on_start)
        self.add_event_handler("groupchat_message", self.on_groupchat)
        self.add_event_handler("groupchat_invite", self.on_invite)
        # The library hands room presences over as groupchat_presence (the plain presence
        # event is its roster's, which leaves out repeats).
        self.add_event_handler("groupchat_presence", self.on_presence)
        self.add_event_handler("presence_error", self.on_presence)
        self.add_event_handler("failed_auth", lambda _: emit("error", op="login", text="auth"))
        self.register_handler(Callback("every message", StanzaPath("message"), self.on_message))

    async def on_start(self, _):
        self.send_presence()
        await self.get_roster()
        asyncio.get_event_loop().add_reader(sys.stdin.fileno(), self.on_command)
        emit("ready")

    def on_command(self):
        # Read from the descriptor itself: commands that came together are all taken now (a
        # buffered reader would keep the rest where the next readiness never looks).
        data = os.read(sys.stdin.fileno(), 65536)
        if not data:
            self.disconnect()
            return
        self.pending += data
        while b"\n" in self.pending:
            line, self.pending = self.pending.split(b"\n", 1)
            try:
                cmd = json.loads(line.decode("utf-8"))
            except ValueError:
                emit("error", op="parse", text=line.decode("utf-8", "replace").strip())
                continue
            asyncio.ensure_future(self.run(cmd))

    async def run(self, cmd):
        op = cmd.get("op")
        muc = self.plugin["xep_0045"]
        room = cmd.get("room", "")
        try:
            if op == "join":
                self.nicks[room] = cmd["nick"]
                muc.join_muc(room, cmd["nick"], maxhistory="0")
            elif op == "create":
                self.nicks[room] = cmd["nick"]
                entered = asyncio.get_event_loop().create_future()
                self.entering[room] = entered
                muc.join_muc(room, cmd["nick"], maxhistory="0")
                # Configured once the room says it was made (status 201), as clients do.
                codes = await asyncio.wait_for(entered, 20)
                if "201" not in codes:
                    emit("error", op=op, text="the room was there already: %s" % codes)
                    return
                form = self.plugin["xep_0004"].make_form(ftype="submit")
                form.add_field(var="FORM_TYPE", ftype="hidden",
                               value="http://jabber.org/protocol/muc#roomconfig")
                if cmd.get("name"):
                    form.add_field(var="muc#roomconfig_roomname", value=cmd["name"])
                if cmd.get("persistent"):
                    form.add_field(var="muc#roomconfig_persistentroom", value="1")
                if cmd.get("public"):
                    form.add_field(var="muc#roomconfig_publicroom", value="1")
                await muc.set_room_config(room, form)
                if cmd.get("subject"):
                    muc.set_subject(room, cmd["subject"])
                emit("created", room=room)
            elif op == "say":
                msg = self.make_message(mto=room, mbody=cmd["body"], mtype="groupchat")
                if cmd.get("stamp"):
                    msg.xml.append(ET.Element("{urn:xmpp:delay}delay", stamp=cmd["stamp"]))
                if cmd.get("id"):
                    msg["id"] = cmd["id"]
                msg.send()
            elif op == "chat":
                msg = self.make_message(mto=cmd["to"], mbody=cmd["body"], mtype="chat")
                msg["id"] = cmd["id"]
                msg.send()
            elif op == "invite":
                muc.invite(room, cmd["jid"], reason=cmd.get("reason", ""))
            elif op == "affiliate":
                await muc.set_affiliation(slixmpp.JID(room), cmd["affiliation"],
                                          jid=slixmpp.JID(cmd["jid"]))
                emit("affiliated", room=room, jid=cmd["jid"])
            elif op == "leave":
                self.send_presence(pto="%s/%s" % (room, self.nicks.get(room, "")),
                                   ptype="unavailable")
            elif op == "destroy":
                await muc.destroy(room)
            elif op == "quit":
                # Ends once the server has closed its side too: the session is gone from the
                # server by then.
                self.disconnect(wait=600)
        except Exception as e:  # the test reads the failure as an event
            emit("error", op=op, text=str(e))

    def on_groupchat(self, msg):
        # The room's history carries the room's own delay; a sender's delay makes no history.
        room = msg["from"].bare
        history = any(d.get("from") == room for d in msg.xml.findall("{urn:xmpp:delay}delay"))
        if msg["body"] and not history:
            emit("message", room=msg["from"].bare, nick=msg["from"].resource, body=msg["body"])

    def on_message(self, msg):
        if msg["type"] in ("groupchat", "error"):
            return
        x = msg.xml.find(MUC_USER + "x")
        first = next(iter(x), None) if x is not None else None
        if msg["type"] == "chat" and msg["body"]:
            kind = "chat:" + msg["body"]
        elif first is not None:
            kind = first.tag[len(MUC_USER):]
            if first.get("type"):
                kind += ":" + first.get("type")
        elif msg.xml.find("{jabber:x:conference}x") is not None:
            kind = "direct"
        else:
            kind = "other"
        emit("received", kind=kind, **{"from": str(msg["from"])})

    def on_invite(self, msg):
        x = msg.xml.find(MUC_USER + "x")
        invite = x.find(MUC_USER + "invite") if x is not None else None
        if invite is None:
            return
        reason = invite.find(MUC_USER + "reason")
        emit("invited", room=msg["from"].bare, inviter=invite.get("from", ""),
             reason=reason.text if reason is not None and reason.text else "")

    def on_presence(self, pres):
        room = pres["from"].bare
        if room not in self.nicks:
            return
        if pres["from"].resource != self.nicks[room]:
            emit("occupant", room=room, nick=pres["from"].resource, type=pres["type"])
            return
        if pres["type"] == "error":
            emit("join-failed", room=room, condition=pres["error"]["condition"])
            return
        x = pres.xml.find(MUC_USER + "x")
        codes = sorted(s.get("code") for s in x.findall(MUC_USER + "status")) if x is not None else []
        if pres["type"] == "unavailable":
            # Out of the room: the library takes invitations only to rooms it is not in.
            rooms = self.plugin["xep_0045"].rooms
            for key in [k for k in rooms if str(k) == room]:
                del rooms[key]
            if x is not None and x.find(MUC_USER + "destroy") is not None:
                emit("destroyed", room=room)
            else:
                emit("left", room=room, codes=codes)
        elif "110" in codes:
            entered = self.entering.pop(room, None)
            if entered is not None and not entered.done():
                entered.set_result(codes)
            emit("joined", room=room, nick=self.nicks[room])


def main():
    jid, password, host, port, ca = sys.argv[1:6]
    member = Member(jid, password)
    member.ca_certs = ca
    member.connect(address=(host, int(port)))
    member.add_event_handler("disconnected", lambda _: member.loop.stop())
    member.loop.run_forever()


if __name__ == "__main__":
    main()
