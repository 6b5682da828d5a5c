// The reference bot of chat_reply_bench: a minimal Node bot on @twurple/chat answering "!hello"
// with "Hello <nick>!", against the same scripted chat server as the program.
//   node chat_reply_ref.mjs <node_modules folder> <chat port>
// The server's certificate is trusted through NODE_EXTRA_CA_CERTS. Two things are bent to the
// stand-in: the chat port (twurple always dials Twitch's), and the token check, which would ask
// id.twitch.tv and is answered here. Replies go straight to the IRC client, past twurple's send
// limiter, as the program's own limits are lifted for the benchmark.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, port] = process.argv.slice(2);
const load = (file) => import(pathToFileURL(path.join(modules, file)).href);
const { ChatClient } = await load('@twurple/chat/lib/index.js');
const { IrcClient } = await load('ircv3/es/index.mjs');

Object.defineProperty(IrcClient.prototype, 'port', { get: () => Number(port), configurable: true });

const realFetch = globalThis.fetch;
globalThis.fetch = async (url, options) => {
    if (String(url).startsWith('https://id.twitch.tv/oauth2/validate')) {
        return new Response(JSON.stringify({ client_id: 'ref', login: 'refbot', user_id: '70099',
                                             scopes: ['chat:read', 'chat:edit'], expires_in: 86400 }),
                            { status: 200, headers: { 'content-type': 'application/json' } });
    }
    return realFetch(url, options);
};

const token = { accessToken: 'ref-token', refreshToken: null, scope: ['chat:read', 'chat:edit'],
                expiresIn: null, obtainmentTimestamp: Date.now(), userId: '70099' };
const authProvider = {
    clientId: 'ref',
    getCurrentScopesForUser: () => token.scope,
    getAccessTokenForUser: async () => token,
    getAccessTokenForIntent: async () => token,
    getAnyAccessToken: async () => token,
};

const chat = new ChatClient({ authProvider, channels: ['chan'], hostName: 'localhost', webSocket: false, ssl: true,
                              logger: { minLevel: 'error' } });
chat.onMessage((channel, user, text) => {
    if (text === '!hello') chat.irc.say(channel, `Hello ${user}!`);
});
chat.connect();
console.log('ready');
