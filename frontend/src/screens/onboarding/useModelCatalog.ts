// The model catalogue for the install and import flows: read with ModelCatalog when the flow
// opens (not through the data cache), with a reload after a failure.
import { useCallback, useEffect, useState } from "react";
import { service } from "../../bridge/service";
import type { ModelCatalogDTO } from "../../bridge/types";

export function useModelCatalog() {
  const [catalog, setCatalog] = useState<ModelCatalogDTO | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      setCatalog(await service.ModelCatalog());
    } catch (failure) {
      setError(failure);
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);
  return { catalog, error, loading, reload: load };
}
