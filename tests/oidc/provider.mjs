// A certified OpenID Connect server for vesk's issuer tests, on 127.0.0.1 only.
// Usage: node provider.mjs '{"scope": "...", "clients": [{"id": "...", "secret": "..."}]}'
// Listens on a free port and prints "ready <port>" once it answers; stops on SIGTERM.
import { createServer } from 'node:http';
import Provider from 'oidc-provider';

const config = JSON.parse(process.argv[2]);
const server = createServer();
server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const provider = new Provider(`http://127.0.0.1:${port}`, {
    clients: config.clients.map((c) => ({
      client_id: c.id,
      client_secret: c.secret,
      grant_types: ['client_credentials'],
      redirect_uris: [],
      response_types: [],
      token_endpoint_auth_method: 'client_secret_basic',
      scope: config.scope,
    })),
    scopes: config.scope.split(' '),
    features: { clientCredentials: { enabled: true }, devInteractions: { enabled: false } },
    // The path vesk's mint posts to, without discovery.
    routes: { token: '/oauth/v2/token' },
  });
  server.on('request', provider.callback());
  console.log(`ready ${port}`);
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
