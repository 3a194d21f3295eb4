// What the phone page knows: the last task list, the active task and the one shown, the providers and the run
// being shown.


export const S = {
  tasks: [],
  activeTaskId: '',
  shownTaskId: null,
  providers: [],
  currentProvider: '',
  run: null, // { bubble, stream, reasoning, tools, finalText, exception, files }
  awaiting: 0,
};
