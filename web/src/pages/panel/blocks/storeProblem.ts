// Whether the application's store can be read: nothing when it can, else its own sentence
// (a first start without network: the model it waits to download).
import { callDirect, errorText } from "../../../bridge";

/** The sentence a store command fails with, or nothing when the store answers. */
export async function storeProblem(): Promise<string | undefined> {
  try {
    await callDirect("stats");
    return undefined;
  } catch (e) {
    return errorText(e);
  }
}
