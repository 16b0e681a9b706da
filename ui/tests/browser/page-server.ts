// Starts tests/fakes/page_server, the program's asset lookup and policy over HTTP.
import { spawn, type ChildProcess } from 'node:child_process';
import { createInterface } from 'node:readline';

export interface PageServer {
  url: string;
  stop(): void;
}

export async function startPageServer(args: string[] = []): Promise<PageServer> {
  const binary = process.env.ORVEL_PAGE_SERVER;
  if (!binary) throw new Error('ORVEL_PAGE_SERVER must name the built page_server program');
  const child: ChildProcess = spawn(binary, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise<string>((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`page_server exited with ${code}`)));
    createInterface({ input: child.stdout! }).once('line', resolve);
  });
  return { url: `http://127.0.0.1:${port}`, stop: () => child.kill('SIGKILL') };
}
