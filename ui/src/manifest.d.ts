declare module "@manifest" {
  const manifest: { commands: { name: string; subsystem: number; runs: "inline" | "spawned"; args: string[]; pathArgs?: string[] }[] };
  export default manifest;
}
