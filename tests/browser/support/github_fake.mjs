// A loopback stand-in for GitHub's REST API (the gateway reaches it through
// QUOR_GITHUB_TEST_BASE): GET /user answers a login for any bearer token and records the call.
import http from "node:http";

export async function startGithubFake(login = "octo-operator") {
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push({ method: request.method, url: request.url, authorization: request.headers.authorization });
    if (request.method === "GET" && request.url === "/user") {
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify({ login }));
      return;
    }
    response.writeHead(404, { "content-type": "application/json" });
    response.end(JSON.stringify({ message: "Not Found" }));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
