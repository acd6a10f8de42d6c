import { greet } from "./greet.js";

console.log(greet({ name: "Ada", age: 36 }));
