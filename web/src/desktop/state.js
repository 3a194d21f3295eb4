// What the desktop page knows: the tasks of the last task list, which one is active and which one the chat
// shows, the providers, the autonomy, the platform, the skills and the run being shown.

export const S = {
  tasks: [],
  activeTaskId: '',
  viewTaskId: null, // the task whose conversation the chat pane shows
  newTaskView: false, // an unsaved new task is shown
  newTaskSent: false, // ... and its first message went out
  pendingSwitch: null,
  providers: [],
  currentProvider: '',
  autonomy: 'supervised',
  platform: '',
  skills: [],
  run: null, // the RunView receiving the events of the current run
  awaiting: [], // per chat sent whose run has not shown up yet: the pane it was sent from
  kbFilled: false,
};
