// platforms: linux windows
// A paired agent reports to the service as soon as it starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { freshConfig, startServing, stopAgent, waitFor, isWindowsBuild } from './lib/agent.mjs';
import { startService } from './lib/service.mjs';
import { AGENT_VERSION } from './lib/version.mjs';

test('the first heartbeat reaches the service at once, with the exact body', async () => {
  const service = await startService(['--token', 'tok-e2e']);
  const config = freshConfig();
  fs.mkdirSync(config.appDir, { recursive: true });
  fs.writeFileSync(path.join(config.appDir, 'settings.json'),
    JSON.stringify({ serverUrl: service.url, token: 'tok-e2e', device: 'Studio tone' }));
  const agent = await startServing(['--background'], config);
  try {
    let beats = [];
    await waitFor(async () => {
      beats = (await service.requests()).filter((r) => r.path === '/api/encoder/heartbeat');
      return beats.length > 0;
    }, 20000, 'the first heartbeat');
    const os = isWindowsBuild ? 'windows' : 'linux';
    // Not on the air yet: the service hears the meter's floor and silence.
    assert.equal(beats[0].body,
      `{"device":"Studio tone","fm":{"level_db":0,"on":false,"silent":false,"source":"none"},` +
      `"level_db":-90,"meta_source":"Automation (web call)","os":"${os}","silent":true,"version":"${AGENT_VERSION}"}`);
    const h = Object.fromEntries(Object.entries(beats[0].headers).map(([k, v]) => [k.toLowerCase(), v]));
    assert.equal(h.authorization, 'Bearer tok-e2e');
    assert.equal(h['user-agent'], `Lumivane-Encoder/${AGENT_VERSION}`);
    assert.equal(h['content-type'], 'application/json');
    // The token never reaches the log.
    const log = fs.readFileSync(path.join(config.appDir, 'encoder.log'), 'utf8');
    assert.ok(!log.includes('tok-e2e'));
  } finally {
    await stopAgent(agent);
    await service.stop();
    config.cleanup();
  }
});
