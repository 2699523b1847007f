// The chat-entries page. It lives in a script of its own, loaded the first time it opens.
import { PageScreen } from "../PageScreen";

export default function EntriesScreen() {
  return <PageScreen page="entries" />;
}
