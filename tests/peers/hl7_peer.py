#!/usr/bin/python3
"""An HL7 partner for tests: an MLLP listener built on python3-hl7's
hl7.mllp.start_hl7_server. It keeps every message it receives as
<record>/<n>.er7 (n from 1, in arrival order, the bytes between the start
and end blocks) and answers each one as --answer says:

  AA        MSA|AA|<MSH-10>
  AE-MSA6   MSA|AE with MSA-6 "207^Application internal error"
  AR-ERR3   MSA|AR and ERR-3 "101^Required field missing^HL70357"
  AR-ERR9   MSA|AR and an ERR-3 of nine components, the ninth a free text
  AE-BARE   MSA|AE with neither MSA-6 nor ERR
  CA        MSA|CA|<MSH-10>
  NOVT      an AA acknowledgement without the start block
  SILENT    no answer; the connection stays open

With --orc2 VALUE an accepting answer also carries "ORC|NA|VALUE", as an
order placer returns its placer order number.

Run with Debian's /usr/bin/python3: hl7_peer.py --port P --record DIR
[--answer AA] [--orc2 VALUE]."""
import argparse
import asyncio
import os

import hl7
from hl7.mllp import start_hl7_server

ANSWERS = ("AA", "AE-MSA6", "AR-ERR3", "AR-ERR9", "AE-BARE", "CA", "NOVT", "SILENT")
END_BLOCK = b"\x1c\x0d"


def control_id(block):
    """MSH-10 of the received message, or empty when it does not parse."""
    try:
        text = block.decode("utf-8", "replace").replace("\n", "")
        return str(hl7.parse(text).segment("MSH")[10])
    except Exception:  # a partner's broken message still gets its answer
        return ""


def acknowledgement(answer, message_id, orc2=None):
    msh = "MSH|^~\\&|PEER|PEERFAC|SENDER|SENDERFAC|20240101120000||ACK|A" + message_id + "|P|2.5"
    body = {
        "AA": ["MSA|AA|" + message_id],
        "NOVT": ["MSA|AA|" + message_id],
        "AE-MSA6": ["MSA|AE|" + message_id + "||||207^Application internal error"],
        "AR-ERR3": ["MSA|AR|" + message_id, "ERR|||101^Required field missing^HL70357|E"],
        "AR-ERR9": [
            "MSA|AR|" + message_id,
            "ERR|||101^Required field missing^HL70357^^^^^^PID-3 is empty|E",
        ],
        "AE-BARE": ["MSA|AE|" + message_id],
        "CA": ["MSA|CA|" + message_id],
    }[answer]
    if orc2 is not None and answer in ("AA", "CA"):
        body = body + ["ORC|NA|" + orc2]
    return ("\r".join([msh] + body) + "\r").encode("ascii")


class Peer:
    def __init__(self, answer, record, orc2=None):
        self.answer = answer
        self.orc2 = orc2
        self.record = record
        self.count = 0

    def keep(self, block):
        self.count += 1
        path = os.path.join(self.record, "%d.er7" % self.count)
        with open(path + ".part", "wb") as f:
            f.write(block)
        os.replace(path + ".part", path)  # readers never see half a file

    async def serve(self, reader, writer):
        try:
            while True:
                block = await reader.readblock()
                self.keep(block)
                if self.answer == "SILENT":
                    continue
                text = acknowledgement(self.answer, control_id(block), self.orc2)
                if self.answer == "NOVT":
                    writer.write(text + END_BLOCK)
                else:
                    writer.writeblock(text)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--answer", default="AA")
    parser.add_argument("--orc2")
    args = parser.parse_args()
    if args.answer not in ANSWERS:
        parser.error("unknown answer " + args.answer)
    os.makedirs(args.record, exist_ok=True)
    peer = Peer(args.answer, args.record, args.orc2)
    server = await start_hl7_server(peer.serve, host="127.0.0.1", port=args.port)
    print("listening on %d" % args.port, flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
