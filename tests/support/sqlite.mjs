// Reads (or changes, committed) the relay's SQLite file from outside the
// relay, through Python's sqlite3 module: rows as JSON arrays.
import { execFileSync } from "node:child_process";

export function sqlite(dbFile, sql) {
  const script = "import json, sqlite3, sys\n" +
    "db = sqlite3.connect(sys.argv[1])\n" +
    "rows = db.execute(sys.argv[2]).fetchall()\n" +
    "db.commit()\n" +
    "print(json.dumps(rows))\n";
  // Room for whole tables of a load run.
  const output = execFileSync("python3", ["-c", script, dbFile, sql], { encoding: "utf8", maxBuffer: 1 << 30 });
  return JSON.parse(output);
}
