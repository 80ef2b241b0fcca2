// The options of a choice of site: every site by name, and with `chosen` an id that no site has
// any more as "deleted site", so that the choice still shows what is stored.
import type { ListedProfile } from "../lib/types";

export function SiteOptions({ profiles, chosen }: { profiles: Pick<ListedProfile, "id" | "name">[]; chosen?: string | null }) {
  return (
    <>
      {chosen && !profiles.some((p) => p.id === chosen) && <option value={chosen}>deleted site</option>}
      {profiles.map((p) => (
        <option key={p.id} value={p.id}>
          {p.name}
        </option>
      ))}
    </>
  );
}
