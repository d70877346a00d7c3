// The table of the former gateway part, for results recorded when ffmpeg
// reached the gateway over a loopback connection (node bench/run.mjs --from
// an old results.json). That path is gone; bench/lib/relay.mjs measures the
// gateway on the encoder's pipe.
import { median } from './proc.mjs';

export const GATEWAY_BITRATES = [128, 320];

// --- the table ---------------------------------------------------------------

export function gatewaySection(runs, { table, f, pct, ms, yes, seconds }) {
  const pick = (bitrate, fn) => median(runs.map((r) => r[bitrate] && fn(r[bitrate])));
  const spread = (bitrate, fn) => {
    const v = runs.map((r) => r[bitrate] && fn(r[bitrate])).filter(Number.isFinite);
    return v.length > 1 ? ` (${f(Math.min(...v), 3)}–${f(Math.max(...v), 3)})` : '';
  };
  const rows = GATEWAY_BITRATES.map((b) => [`${b} kbps`, f(pick(b, (x) => x.cost.main.cpu), 3),
    `${f(pick(b, (x) => x.cost.helper.cpu), 3)}${spread(b, (x) => x.cost.helper.cpu)}`, pct(pick(b, (x) => x.cost.share)),
    f(pick(b, (x) => x.cost.main.rss) / 1e6, 1), f(pick(b, (x) => x.cost.main.rssNow) / 1e6, 1),
    f(pick(b, (x) => x.cost.relayedKbps), 1)]);
  const delayRows = GATEWAY_BITRATES.flatMap((b) => [
    [`${b} kbps, through the gateway`, ms(pick(b, (x) => x.delay.gateway.p50)), ms(pick(b, (x) => x.delay.gateway.p99)),
      ms(Math.max(...runs.map((r) => r[b]?.delay.gateway.max).filter(Number.isFinite))),
      `${f(pick(b, (x) => x.delay.writes), 1)} of ${f(pick(b, (x) => x.delay.writeBytes), 0)} bytes`,
      f(pick(b, (x) => x.delay.serverReads), 1)],
    [`${b} kbps, the same path without it (the method's floor)`, ms(pick(b, (x) => x.delay.floor.p50)),
      ms(pick(b, (x) => x.delay.floor.p99)), ms(Math.max(...runs.map((r) => r[b]?.delay.floor.max).filter(Number.isFinite))), '', ''],
  ]);
  const worstMedian = Math.max(...GATEWAY_BITRATES.map((b) => pick(b, (x) => x.delay.gateway.p50)));
  const worstShare = Math.max(...GATEWAY_BITRATES.map((b) => pick(b, (x) => x.cost.share)));
  return `## The gateway over loopback (superseded)

*Measured when ffmpeg reached the gateway over a loopback connection, a path the agent no longer
has: "The gateway on the encoder's pipe" supersedes these figures.*

The agent relays its ffmpeg's MP3 to Icecast through its loopback gateway. CPU over ${seconds} s
of relaying to the local \`icecast2\`, the agent's share taken against its own ffmpeg in the same
window (in brackets: the lowest and highest ffmpeg of the runs); RSS is the agent's peak
(\`VmHWM\`) and its resident set at the end of the window. Medians of ${runs.length} runs.

${table(['bitrate', 'CPU s: agent', 'its ffmpeg', "agent's share", 'agent peak RSS MB', 'RSS at the end', 'kbps relayed'], rows)}

The delay the gateway adds, from the moment a piece of ffmpeg's output is handed to the
gateway's inbound socket to the moment the server side has all of it, over another ${seconds} s
with a small TCP server standing in for Icecast (medians of the runs' medians and p99s; worst of
all runs):

${table(['path', 'median', 'p99', 'worst', "ffmpeg's writes/s", "server's reads/s"], delayRows)}

Targets: the agent's share while relaying ≤ 1 % of its ffmpeg's: ${pct(worstShare)} at the higher
of the two, ${yes(worstShare <= 0.01)}; the gateway's median delay ≤ 1 ms: ${ms(worstMedian)}, ${yes(worstMedian <= 1)}.`;
}
