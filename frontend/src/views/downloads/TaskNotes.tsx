import { qualityNotes } from './qualityNotes';
import type { TaskItem } from './taskItems';

// A card's line on what arrived when it is less than what was asked for; nothing otherwise.
export function TaskNotes({ task }: { task: TaskItem }) {
  const notes = qualityNotes(task);
  if (notes.length === 0) return null;
  return (
    <div className="task-note" data-testid="quality-note">
      {notes.join('；')}
    </div>
  );
}
