// Drives `korvel mcp` with the MCP TypeScript SDK's own client over stdio:
// initialize, list the tools, call each tool given on the command line, and
// print one JSON object with what came back.
//   node client.mjs <korvel> <data dir> '<json: [[name, args], ...]>'
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [korvel, dataDir, callsText] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: korvel,
  args: ["mcp"],
  env: { ...process.env, KORVEL_DATA: dataDir },
  stderr: "pipe",
});
const client = new Client({ name: "korvel-test", version: "1.0.0" });
await client.connect(transport);
const out = {
  server: client.getServerVersion(),
  instructions: client.getInstructions(),
  tools: (await client.listTools()).tools.map((t) => t.name),
  calls: [],
};
for (const [name, args] of JSON.parse(callsText)) {
  const result = await client.callTool({ name, arguments: args });
  out.calls.push({ name, isError: result.isError === true, text: result.content[0].text });
}
await client.close();
process.stdout.write(JSON.stringify(out) + "\n");
