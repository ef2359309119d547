#!/usr/bin/python3
"""An independent WebSocket server for the transport tests (python3-websockets).

Prints its port on the first line of stdout, then serves until killed. On each connection a
message (text or binary) is a command:
- "big:N" is answered with a binary message of N bytes b"b";
- "text:T" is answered with the text message T;
- "ping" is answered with a ping, then the text "after-ping";
- "close" closes the connection normally;
- "flood" sends pings without pause and never reads again, then after FLOOD_SECONDS drops the
  connection without a closing handshake;
- anything else is echoed back with its own type.
With --cert/--key it speaks TLS; --tls13 limits it to TLS 1.3, whose server sends session
tickets right after the handshake (OpenSSL's default of two, or --tickets N).
"""
import argparse
import asyncio
import ssl
import sys

import websockets

FLOOD_SECONDS = 30


async def flood(ws):
    while True:
        await ws.ping()


async def serve(ws, path=None):
    async for message in ws:
        command = message.encode() if isinstance(message, str) else message
        if command.startswith(b"big:"):
            await ws.send(b"b" * int(command[4:]))
        elif command.startswith(b"text:"):
            await ws.send(command[5:].decode())
        elif command == b"ping":
            await ws.ping()
            await ws.send("after-ping")
        elif command == b"flood":
            try:
                await asyncio.wait_for(flood(ws), FLOOD_SECONDS)
            except (asyncio.TimeoutError, websockets.ConnectionClosed):
                pass
            ws.transport.abort()
            return
        elif command == b"close":
            await ws.close()
            return
        else:
            await ws.send(message)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--tls13", action="store_true")
    parser.add_argument("--tickets", type=int)
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.tls13:
            context.minimum_version = ssl.TLSVersion.TLSv1_3
            if args.tickets is not None:
                context.num_tickets = args.tickets
        else:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
    async with websockets.serve(serve, "127.0.0.1", 0, ssl=context, max_size=None) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(port, flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
