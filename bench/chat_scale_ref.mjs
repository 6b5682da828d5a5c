// The reference bot of the chat-at-scale benchmark: a minimal bot on @twurple/chat that answers
// "!hello" with "Hello <nick>!", connected over TLS to the benchmark's scripted chat server.
//   node chat_scale_ref.mjs <port> <channel>   (the server's CA in NODE_EXTRA_CA_CERTS)
// @twurple/chat comes from the npm registry, installed beside this file by chat_scale_bench.sh.
import { ChatClient } from '@twurple/chat';

const [port, channel] = [Number(process.argv[2]), process.argv[3]];
// No auth provider: the scripted server takes any login, and nothing asks the real Twitch.
const chat = new ChatClient({
    hostName: '127.0.0.1',
    webSocket: false,
    ssl: true,
    channels: [channel],
    isAlwaysMod: true,
    botLevel: 'verified',
    requestMembershipEvents: true,
});
// The library has no port setting of its own (the server listens on a port of the benchmark's):
// the connection's target is set before it connects.
chat._ircClient._connection._target.port = port;
chat.onMessage((chan, user, text) => {
    if (text === '!hello') chat.say(chan, `Hello ${user}!`);
});
chat.connect();
