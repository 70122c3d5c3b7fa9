// The MCP client configuration for the platform's MCP server of the current context.
#include "cmd/core/app.hpp"
#include "cmd/families.hpp"
#include "cmdtree/command.hpp"
#include "veskauth/veskauth.hpp"

namespace veskcmd {

namespace {

constexpr const char* kMCPConfigLong =
    "Print the MCP client configuration JSON (the shape Claude Code, Cursor and Oskel read) for the\n"
    "Vesk MCP server of the current context.\n"
    "\n"
    "Set VESK_TOKEN to the personal access token printed once when the credential was created: it\n"
    "works until the credential is revoked or expires, with no 12-hour re-mint. The client id and\n"
    "secret remain for headless runtimes that mint their own tokens with client credentials against\n"
    "the document's token endpoint.";

constexpr const char* kMCPNote =
    "Set VESK_TOKEN to the PAT shown once at `vesk credential create` (paste-ready Bearer — dies only on revocation "
    "or expiry). No PAT at hand? Mint a ~12h token with client_credentials (docs/agent/README.md appendix). The "
    "client_secret is never stored by VESK.";

// The document for a context: where the server is, and how a runtime gets the bearer
// the header expands. It names the credential's client id, never a secret or a token.
Value mcpConfig(const veskconfig::Context& ctx) {
  Object vesk{{"issuer", ctx.issuerURL},
              {"token_endpoint", veskauth::DefaultEndpoints(ctx.issuerURL).token},
              {"scope", veskauth::machineScope},
              {"cacert", ctx.caCert},
              {"note", kMCPNote}};
  if (ctx.auth && ctx.auth->type == "api-key" && !ctx.auth->clientID.empty()) vesk.set("client_id", ctx.auth->clientID);
  Object server{{"type", "http"},
                {"url", ctx.mcpURL},
                {"headers", Object{{"Authorization", "Bearer ${VESK_TOKEN}"}}}};
  return Object{{"mcpServers", Object{{"vesk", std::move(server)}}}, {"vesk", std::move(vesk)}};
}

// ---- handlers ----

void printMCPConfig(App& app) { app.render(mcpConfig(app.ctx)); }

cmdtree::Command mcpConfigCmd(App& app) {
  return cmdtree::Command("config", "Print the MCP client JSON for the current credential")
      .example("  vesk mcp config > .mcp.json")
      .longHelp(kMCPConfigLong)
      .noArgs()
      .run([&app] { printMCPConfig(app); });
}

}  // namespace

cmdtree::Command mcpCmd(App& app) {
  return cmdtree::Command("mcp", "MCP server integration").noArgs().add(mcpConfigCmd(app));
}

}  // namespace veskcmd
