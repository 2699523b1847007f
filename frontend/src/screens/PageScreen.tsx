// The frame of a page whose content is still to come: its header alone.
import { pageLabel, type PageId } from "../frame/pages";
import { ScreenHeader } from "../ui/ScreenHeader";

export function PageScreen({ page }: { page: PageId }) {
  return (
    <div className="screen">
      <ScreenHeader title={pageLabel(page)} />
    </div>
  );
}
