#include <cstdio>

// The gateway, the MCP connector and the demonstration are not built yet.
int main() {
  std::fputs("usage: quor-gateway [--demo | --mcp]\n(the gateway is not runnable yet)\n", stderr);
  return 1;
}
