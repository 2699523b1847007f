// A call the page makes outside the query cache: its running, answer and failure live in a
// mutation. The call starts at once, in the click that asks for it, and the mutation is handed
// only its answer to come, so nothing the call was given (a key under test, a token being saved)
// is kept as the mutation's variables; a settled call leaves the cache as soon as nothing shows
// it. A run while one is going is ignored.
import { useRef } from "react";
import { useMutation, type UseMutationOptions } from "@tanstack/react-query";

export type CallOptions<T> = Omit<UseMutationOptions<T, unknown, void>, "mutationFn" | "gcTime" | "scope">;

export function useCall<T>(options: CallOptions<T> = {}) {
  const next = useRef<Promise<T> | null>(null);
  const running = useRef(false);
  const mutation = useMutation<T, unknown, void>({
    ...options,
    gcTime: 0,
    mutationFn: () => {
      const answer = next.current;
      next.current = null;
      return answer ?? Promise.reject(new Error("no call handed over"));
    },
    onSettled: (...settled) => {
      running.current = false;
      return options.onSettled?.(...settled);
    },
  });
  // Resolves once the call has settled, whichever way; its failure is the mutation's error.
  const run = (call: () => Promise<T>): Promise<void> => {
    if (running.current) return Promise.resolve();
    running.current = true;
    let answer: Promise<T>;
    try {
      answer = call();
    } catch (failure) {
      answer = Promise.reject(failure);
    }
    // The mutation takes the answer a moment later; until then its failure is not left unheard.
    answer.catch(() => undefined);
    next.current = answer;
    return mutation.mutateAsync().then(
      () => undefined,
      () => undefined,
    );
  };
  return { ...mutation, run };
}
