// The version the build gave the agent (the project version in CMake), handed
// to the suites by CTest so that no suite spells it out.
export const AGENT_VERSION = process.env.AGENT_VERSION;
if (!AGENT_VERSION) throw new Error('AGENT_VERSION is not set: run the suites through ctest');
